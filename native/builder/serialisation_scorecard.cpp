// Expert scorecard import: table validation, the scorecard record and its bins.
//
// An expert score table is a polars DataFrame with one row per bin, per null or
// default score, or for the intercept; rows are grouped by `attribute`. Every
// step works on new frames, so the caller's table is never changed.
#include "builder/builder.hpp"

#include <cstring>
#include <limits>
#include <vector>

namespace builder {
namespace {

// ---------------------------------------------------------------------------
// Small pieces of Python semantics.

nb::object polars() { return nb::module_::import_("polars"); }

// `a == b` as an object (an expression for polars operands).
nb::object eq(nb::handle a, nb::handle b) { return rt::rich_compare(a, b, Py_EQ); }
nb::object both(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_And(a.ptr(), b.ptr())));
}
nb::object either(nb::handle a, nb::handle b) {
    return nb::steal(rt::checked(PyNumber_Or(a.ptr(), b.ptr())));
}

bool equals(nb::handle a, long b) {
    nb::object other = nb::steal(rt::checked(PyLong_FromLong(b)));
    return rt::checked(PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_EQ)) == 1;
}
bool greater(nb::handle a, long b) {
    nb::object other = nb::steal(rt::checked(PyLong_FromLong(b)));
    return rt::checked(PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_GT)) == 1;
}
bool has_column(nb::handle frame, const char* name) {
    return contains(frame.attr("columns"), nb::str(name));
}
Py_ssize_t length(nb::handle value) { return rt::checked(PyObject_Size(value.ptr())); }

// The host's float(value).
nb::object host_float(nb::handle value) {
    return nb::steal(rt::checked(PyNumber_Float(value.ptr())));
}
// A value read as a number: numbers and objects with a float form; text and
// None are refused with the host's TypeError.
double read_number(nb::handle value) {
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) rt::raise_current();
    return number;
}

// `first, second = value`, with the host's unpacking errors.
std::pair<nb::object, nb::object> unpack_two(nb::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyTypeObject* type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         type->tp_name);
        }
        rt::raise_current();
    }
    nb::object iterator = nb::steal(it);
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            rt::raise_current();
        }
        items[i] = nb::steal(item);
    }
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) rt::raise_current();
    return {items[0], items[1]};
}

// polars expressions.
nb::object col(nb::handle pl, const char* name) { return pl.attr("col")(name); }
nb::object col_equals(nb::handle pl, const char* name, long value) {
    return eq(col(pl, name), nb::int_(value));
}
nb::object col_is_null(nb::handle pl, const char* name) { return col(pl, name).attr("is_null")(); }
nb::object col_is_not_null(nb::handle pl, const char* name) {
    return col(pl, name).attr("is_not_null")();
}
// when(condition).then(1).otherwise(0).alias(name)
nb::object indicator(nb::handle pl, nb::handle condition, const char* name) {
    return pl.attr("when")(condition).attr("then")(1).attr("otherwise")(0).attr("alias")(name);
}
// `frame[name].sum()`
nb::object column_sum(nb::handle frame, const char* name) { return frame[name].attr("sum")(); }

// ---------------------------------------------------------------------------
// Bins of one attribute group.

// Cells of a frame, read by column name and row position. A polars column of
// scalars is read once as a list (its items are the very values that item
// access gives); any other column, and any row that list does not hold, is
// read cell by cell. A column is first touched when a cell of it is first
// needed, so a missing column fails where reading that cell would.
class Cells {
  public:
    Cells(nb::handle frame, Py_ssize_t rows) : frame_(frame), rows_(rows) {
        // Only an imported polars can have made the frame's series.
        nb::object pl = nb::steal(PyImport_GetModule(nb::str("polars").ptr()));
        if (PyErr_Occurred()) rt::raise_current();
        if (!pl.is_valid() || pl.is_none()) return;
        PyObject* series_type = PyObject_GetAttrString(pl.ptr(), "Series");
        if (!series_type) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::raise_current();
            PyErr_Clear();
            return;
        }
        series_type_ = nb::steal(series_type);
    }

    nb::object at(const char* name, Py_ssize_t row) {
        Column& column = fetch(name);
        // The list is ours, but its size is checked at every read all the same.
        if (column.values.is_valid() && row >= 0 && row < PyList_GET_SIZE(column.values.ptr()))
            return nb::borrow(PyList_GET_ITEM(column.values.ptr(), row));
        nb::object index = nb::steal(rt::checked(PyLong_FromSsize_t(row)));
        return nb::steal(rt::checked(PyObject_GetItem(column.series.ptr(), index.ptr())));
    }

  private:
    struct Column {
        const char* name;
        nb::object series;
        nb::object values; // the series as an exact list of one item per row, if it gave one
    };

    Column& fetch(const char* name) {
        for (Column& column : columns_)
            if (std::strcmp(column.name, name) == 0) return column;
        nb::object series = frame_[name];
        Column column{name, series, nb::object()};
        if (series_type_.is_valid() && Py_TYPE(series.ptr()) == (PyTypeObject*)series_type_.ptr() &&
            !truthy(series.attr("dtype").attr("is_nested")())) {
            nb::object values = series.attr("to_list")();
            if (PyList_CheckExact(values.ptr()) && PyList_GET_SIZE(values.ptr()) == rows_)
                column.values = values;
        }
        columns_.push_back(column);
        return columns_.back();
    }

    nb::handle frame_;
    Py_ssize_t rows_;
    nb::object series_type_;
    std::vector<Column> columns_;
};

enum class BinKind { categorical, numerical };

// A border cell: an infinity when it is text whose upper-cased form is listed
// in `infinity_texts`, else the host's float of the cell.
nb::object border(nb::handle cell, nb::handle infinity_texts, double infinity) {
    if (PyUnicode_Check(cell.ptr()) && contains(infinity_texts, cell.attr("upper")()))
        return nb::float_(infinity);
    return host_float(cell);
}

// The row loop shared by both builders: a null row sets the null score, a
// default row the default score and the default bin's name, every other row
// makes one bin whose id is its position + 2; the default bin (id 0) and the
// null bin (id 1) close the list.
nb::object prepare_binning(const Call& c, BinKind kind, nb::handle frame, double default_score,
                           double null_score, nb::handle negative_infinity,
                           nb::handle positive_infinity) {
    const char* record_name =
        kind == BinKind::categorical ? "AttributeBinCategorical" : "AttributeBinNumerical";
    nb::list binning;
    nb::object default_bin_name = c.global("PredictiveModelBinName").attr("SYSTEM_DEFAULT");
    Py_ssize_t rows = length(frame);
    Cells cells(frame, rows);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        if (equals(cells.at("missing", i), 1)) {
            null_score = read_number(cells.at("value", i));
            continue;
        }
        if (equals(cells.at("default", i), 1)) {
            nb::object score = cells.at("value", i);
            default_score = kind == BinKind::categorical
                                ? PyFloat_AS_DOUBLE(host_float(score).ptr())
                                : read_number(score);
            default_bin_name = c.global("PredictiveModelBinName").attr("DEFINED_DEFAULT");
            continue;
        }
        nb::int_ id(i + 2);
        if (kind == BinKind::categorical) {
            nb::object categories = c.global("ast").attr("literal_eval")(cells.at("categories", i));
            if (!PyList_Check(categories.ptr())) {
                nb::list single;
                single.append(categories);
                categories = single;
            }
            binning.append(c.global(record_name)(nb::arg("categories") = categories,
                                                 nb::arg("id") = id,
                                                 nb::arg("value") = cells.at("value", i)));
        } else {
            constexpr double inf = std::numeric_limits<double>::infinity();
            nb::object lower = border(cells.at("bin_from", i), negative_infinity, -inf);
            nb::object upper = border(cells.at("bin_to", i), positive_infinity, inf);
            binning.append(c.global(record_name)(nb::arg("lower_bound") = lower,
                                                 nb::arg("upper_bound") = upper, nb::arg("id") = id,
                                                 nb::arg("value") = cells.at("value", i)));
        }
    }
    binning.append(c.global(record_name)(nb::arg("name") = default_bin_name, nb::arg("id") = 0,
                                         nb::arg("value") = nb::float_(default_score)));
    binning.append(
        c.global(record_name)(nb::arg("name") = c.global("PredictiveModelBinName").attr("NULL"),
                              nb::arg("id") = 1, nb::arg("value") = nb::float_(null_score)));
    return binning;
}

// ---------------------------------------------------------------------------
// Attribute groups of a validated table.

// One attribute's rows and the two facts the import needs of them: the
// intercept row's score (an invalid handle when the group holds none) and
// whether the attribute is categorical (no null `categories` among its rows
// with `missing` 0 and `default` 0).
//
// Each group is the table filtered on its attribute, as written below in
// `of`. For an exact polars DataFrame whose `attribute` column is text and
// whose flag columns are numbers, the groups come instead from one pass over
// the attribute column: a group whose rows stand together is the table's slice
// over them; the rows of the other groups are gathered once, each group's rows
// together and in table order, and each such group is a slice of that. Both
// facts come from flag columns computed once for the whole table with the same
// expressions. The same rows and the same answers, without a pass over the
// whole table per attribute, whatever the order of the rows. Every list read
// here is checked to be an exact list of one item per row, or the table takes
// the filtered path.
class AttributeGroups {
  public:
    struct Group {
        nb::object rows;
        nb::object intercept;
        std::ptrdiff_t index = -1; // into groups_, or -1 for a filtered group
    };

    AttributeGroups(nb::handle pl, nb::handle df) : pl_(pl), df_(df) {
        if (!plain_table()) return;
        nb::object null_category =
            both(both(col_equals(pl, "missing", 0), col_equals(pl, "default", 0)),
                 col_is_null(pl, "categories"));
        nb::object flags = df.attr("select")(col_equals(pl, "is_intercept", 1).attr("alias")("i"),
                                             null_category.attr("alias")("n"));
        nb::object intercept_flags = flags["i"].attr("to_list")();
        nb::object null_category_flags = flags["n"].attr("to_list")();
        nb::object names = df["attribute"].attr("to_list")();
        Py_ssize_t rows = length(df);
        for (nb::handle list : {names, intercept_flags, null_category_flags})
            if (!PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) != rows) return;

        // One pass: each row's group, in order of first appearance; rows
        // whose name is not text (nulls) belong to none.
        std::vector<Py_ssize_t> group_of_row(static_cast<size_t>(rows), -1);
        bool any_intercept = false;
        for (Py_ssize_t i = 0; i < rows; ++i) {
            nb::handle name = PyList_GET_ITEM(names.ptr(), i);
            if (!PyUnicode_CheckExact(name.ptr())) continue;
            PyObject* found = nullptr;
            Py_ssize_t g;
            if (rt::checked(PyDict_GetItemRef(index_.ptr(), name.ptr(), &found))) {
                g = PyLong_AsSsize_t(found);
                Py_DECREF(found);
            } else {
                g = static_cast<Py_ssize_t>(groups_.size());
                index_[name] = nb::int_(g);
                groups_.emplace_back();
                groups_.back().start = i;
            }
            Span& span = groups_[static_cast<size_t>(g)];
            span.last = i;
            ++span.count;
            if (PyList_GET_ITEM(intercept_flags.ptr(), i) == Py_True && span.intercept_row < 0) {
                span.intercept_row = i;
                any_intercept = true;
            }
            if (PyList_GET_ITEM(null_category_flags.ptr(), i) == Py_True) span.categorical = false;
            group_of_row[static_cast<size_t>(i)] = g;
        }

        // The intercept's score, as the value column gives it.
        if (any_intercept) {
            nb::object values = df["value"].attr("to_list")();
            if (!PyList_CheckExact(values.ptr()) || PyList_GET_SIZE(values.ptr()) != rows) return;
            for (Span& span : groups_)
                if (span.intercept_row >= 0)
                    span.intercept = nb::borrow(PyList_GET_ITEM(values.ptr(), span.intercept_row));
        }

        // Where the scattered groups' rows go when gathered: each group after
        // the ones first seen before it, its rows in table order.
        Py_ssize_t scattered = 0;
        for (Span& span : groups_)
            if (span.count != span.last - span.start + 1) {
                span.offset = scattered;
                scattered += span.count;
            }
        if (scattered > 0) {
            std::vector<Py_ssize_t> next(groups_.size());
            for (size_t g = 0; g < groups_.size(); ++g) next[g] = groups_[g].offset;
            nb::list order = nb::steal<nb::list>(rt::checked(PyList_New(scattered)));
            for (Py_ssize_t i = 0; i < rows; ++i) {
                Py_ssize_t g = group_of_row[static_cast<size_t>(i)];
                if (g < 0 || groups_[static_cast<size_t>(g)].offset < 0) continue;
                PyList_SET_ITEM(order.ptr(), next[static_cast<size_t>(g)]++,
                                rt::checked(PyLong_FromSsize_t(i)));
            }
            gather_order_ = order;
        }
        grouped_ = true;
    }

    Group of(nb::handle attr) {
        if (const Span* span = find(attr)) {
            nb::object rows;
            if (span->offset < 0) {
                rows = df_.attr("slice")(span->start, span->count);
            } else {
                if (!gathered_.is_valid()) gathered_ = df_.attr("gather")(gather_order_);
                rows = gathered_.attr("slice")(span->offset, span->count);
            }
            return Group{rows, span->intercept, span - groups_.data()};
        }
        Group group{df_.attr("filter")(eq(col(pl_, "attribute"), attr)), nb::object(), -1};
        nb::object intercept_rows = group.rows.attr("filter")(col_equals(pl_, "is_intercept", 1));
        if (length(intercept_rows) > 0) {
            // `to_list()[0]`, with the host's item access whatever it returns.
            nb::object values = intercept_rows["value"].attr("to_list")();
            nb::object first = nb::steal(rt::checked(PyLong_FromLong(0)));
            group.intercept = nb::steal(rt::checked(PyObject_GetItem(values.ptr(), first.ptr())));
        }
        return group;
    }

    bool is_categorical(const Group& group) {
        if (group.index >= 0) return groups_[static_cast<size_t>(group.index)].categorical;
        nb::object regular = group.rows.attr("filter")(
            both(col_equals(pl_, "missing", 0), col_equals(pl_, "default", 0)));
        return equals(regular["categories"].attr("is_null")().attr("sum")(), 0);
    }

  private:
    struct Span {
        Py_ssize_t start = 0, last = 0, count = 0;
        Py_ssize_t offset = -1; // in the gathered rows; -1 when the rows stand together
        Py_ssize_t intercept_row = -1;
        bool categorical = true;
        nb::object intercept;
    };

    // An exact polars frame (so that item access, slices and gathering are
    // polars' own), text attribute names (polars compares them as the host
    // does) and number flags (so that the flag expressions cannot fail).
    bool plain_table() {
        if (Py_TYPE(df_.ptr()) != (PyTypeObject*)pl_.attr("DataFrame").ptr()) return false;
        if (!truthy(eq(df_["attribute"].attr("dtype"), pl_.attr("String")))) return false;
        for (const char* name : {"is_intercept", "missing", "default"}) {
            nb::object dtype = df_[name].attr("dtype");
            if (!truthy(dtype.attr("is_integer")()) && !truthy(dtype.attr("is_float")()))
                return false;
        }
        return true;
    }

    const Span* find(nb::handle attr) {
        if (!grouped_ || !PyUnicode_CheckExact(attr.ptr())) return nullptr;
        PyObject* found = nullptr;
        if (!rt::checked(PyDict_GetItemRef(index_.ptr(), attr.ptr(), &found))) return nullptr;
        Py_ssize_t g = PyLong_AsSsize_t(found);
        Py_DECREF(found);
        return &groups_[static_cast<size_t>(g)];
    }

    nb::handle pl_, df_;
    bool grouped_ = false;
    nb::dict index_;
    std::vector<Span> groups_;
    nb::object gather_order_, gathered_;
};

// ---------------------------------------------------------------------------
// Table validation.

constexpr const char* missing_columns_message =
    "Expert score csv missing one of the following columns: ";
constexpr const char* multiple_intercepts_message =
    "Found multiple rows defined as intercept. Only one row can be defined as intercept.";
constexpr const char* null_value_message =
    "Column 'value' must be always filled. Found missing values in 'value'.";
constexpr const char* both_definitions_message =
    "DataFrame contains attributes that have both interval borders and categories defined. "
    "Cannot determine if the attribute is NUMERICAL or CATEGORICAL.";
constexpr const char* undefined_bin_message =
    "Some rows do not define neither interval borders nor categories and value in 'missing' is "
    "0. Bin is insufficiently defined.";
constexpr const char* incomplete_borders_message =
    "Numerical attributes must have defined both 'bin_from' and 'bin_to' columns.";
constexpr const char* value_type_message =
    "Column 'value' must contain numeric values. Provided column value is of type ";

// `missing` or `default`: the literal 0 when absent, else the column with its
// nulls read as 0, moved last.
nb::object with_flag_column(nb::handle pl, nb::handle df, const char* name) {
    if (!has_column(df, name))
        return df.attr("with_columns")(pl.attr("lit")(0).attr("alias")(name));
    nb::str filled = rt::join(name, "_filled");
    nb::dict rename;
    rename[filled] = nb::str(name);
    return df.attr("with_columns")(col(pl, name).attr("fill_null")(0).attr("alias")(filled))
        .attr("drop")(name)
        .attr("rename")(rename);
}

// Raise `message` when a copy of `df` with `invalid_line` = `condition` has
// any invalid line.
void check_rows(nb::handle pl, nb::handle df, nb::handle condition, const char* message) {
    nb::object marked = df.attr("with_columns")(indicator(pl, condition, "invalid_line"));
    if (greater(column_sum(marked, "invalid_line"), 0)) rt::raise(PyExc_ValueError, message);
}

nb::object unique_values(Call& c) {
    nb::handle dt = c[1];
    nb::handle extract_values_from = c[2];
    nb::object values = dt[extract_values_from].attr("to_list")();
    nb::list unique;
    nb::object seen = nb::steal(rt::checked(PySet_New(nullptr)));
    nb::object iterator = nb::steal(rt::checked(PyObject_GetIter(values.ptr())));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object value = nb::steal(raw);
        if (rt::checked(PySet_Contains(seen.ptr(), value.ptr()))) continue;
        unique.append(value);
        rt::checked(PySet_Add(seen.ptr(), value.ptr()));
    }
    if (PyErr_Occurred()) rt::raise_current();
    return unique;
}

} // namespace

nb::object _add_intercept_indicator_column(Call& c) {
    nb::handle dt = c[1];
    nb::object frame = nb::borrow(dt);
    if (!has_column(dt, "is_intercept")) {
        nb::object pl = polars();
        nb::object no_definition =
            both(both(col_is_null(pl, "bin_from"), col_is_null(pl, "bin_to")),
                 col_is_null(pl, "categories"));
        nb::object condition =
            both(both(no_definition, col_equals(pl, "missing", 0)), col_equals(pl, "default", 0));
        frame = dt.attr("with_columns")(indicator(pl, condition, "is_intercept"));
    }
    if (greater(column_sum(frame, "is_intercept"), 1))
        rt::raise(PyExc_ValueError, multiple_intercepts_message);
    return frame;
}

nb::object get_unique_values_from_df_col(Call& c) { return unique_values(c); }
nb::object _get_unique_values_from_df_col(Call& c) { return unique_values(c); }

nb::object prepare_binning_categorical(Call& c) {
    return prepare_binning(c, BinKind::categorical, c[1], c.real(2), c.real(3), nb::handle(),
                           nb::handle());
}

nb::object prepare_binning_numerical(Call& c) {
    return prepare_binning(c, BinKind::numerical, c[1], c.real(4), c.real(5), c[2], c[3]);
}

nb::object create_model_from_data_frame(Call& c) {
    nb::handle self = c.self();
    nb::object df = nb::borrow(c[1]);

    // 1. The sibling model classes.
    nb::object extended_model_class = import_from(
        "ulmorex_analytics.predictive_models.extended_predictive_model", "ExtendedPredictiveModel");
    nb::object expert_score_class =
        import_from("ulmorex_analytics.predictive_models.expert_score", "ModelExpertScore");

    // 2. Mandatory columns, before polars is needed.
    nb::list mandatory_columns;
    for (const char* name : {"attribute", "bin_from", "bin_to", "categories", "value"})
        mandatory_columns.append(nb::str(name));
    nb::object columns = df.attr("columns");
    for (nb::handle name : mandatory_columns)
        if (!contains(columns, name))
            rt::raise(PyExc_TypeError, rt::join(missing_columns_message, mandatory_columns, "."));

    // 3-5. polars; `missing` and `default` filled with 0.
    nb::object pl = polars();
    df = with_flag_column(pl, df, "missing");
    df = with_flag_column(pl, df, "default");

    // 6. The intercept indicator.
    df = self.attr("_add_intercept_indicator_column")(df);

    // 7. Attribute lists.
    nb::object unique_attributes = self.attr("get_unique_values_from_df_col")(df, "attribute");
    nb::object unique_attributes_no_intercept = self.attr("get_unique_values_from_df_col")(
        df.attr("filter")(col_equals(pl, "is_intercept", 0)), "attribute");

    // 8. Scores are always given.
    if (greater(df["value"].attr("is_null")().attr("sum")(), 0))
        rt::raise(PyExc_ValueError, null_value_message);

    // 9. Row checks; R: a regular row.
    auto regular = [&] {
        return both(both(col_equals(pl, "is_intercept", 0), col_equals(pl, "missing", 0)),
                    col_equals(pl, "default", 0));
    };
    check_rows(
        pl, df,
        both(both(both(regular(), col_is_not_null(pl, "bin_from")), col_is_not_null(pl, "bin_to")),
             col_is_not_null(pl, "categories")),
        both_definitions_message);
    check_rows(pl, df,
               both(both(both(regular(), col_is_null(pl, "bin_from")), col_is_null(pl, "bin_to")),
                    col_is_null(pl, "categories")),
               undefined_bin_message);
    check_rows(pl, df,
               both(both(regular(), col_is_null(pl, "categories")),
                    either(col_is_null(pl, "bin_from"), col_is_null(pl, "bin_to"))),
               incomplete_borders_message);

    // 10. Scores are numbers.
    nb::object value_dtype = df["value"].attr("dtype");
    if (!truthy(value_dtype.attr("is_numeric")()))
        rt::raise(PyExc_ValueError, rt::join(value_type_message, value_dtype, "."));

    // 11-12. One binning per attribute group; the intercept's group has none.
    nb::object intercept = nb::none();
    nb::object intercept_name = nb::none();
    nb::list attr_binnings;
    AttributeGroups groups(pl, df);
    nb::object iterator = nb::steal(rt::checked(PyObject_GetIter(unique_attributes.ptr())));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object attr = nb::steal(raw);
        AttributeGroups::Group group = groups.of(attr);
        if (group.intercept.is_valid()) {
            intercept = group.intercept;
            intercept_name = attr;
            continue;
        }
        nb::object attr_dtype, binning_definition;
        if (groups.is_categorical(group)) {
            attr_dtype = c.global("AttributeDataType").attr("CATEGORICAL");
            binning_definition = self.attr("prepare_binning_categorical")(
                nb::arg("expert_score_attr") = group.rows, nb::arg("default_score") = 0.0,
                nb::arg("null_score") = 0.0);
        } else {
            attr_dtype = c.global("AttributeDataType").attr("NUMERICAL");
            auto [neg_inf_repr, pos_inf_repr] =
                unpack_two(expert_score_class.attr("get_allowed_infinity_representation")());
            binning_definition = self.attr("prepare_binning_numerical")(
                nb::arg("expert_score_attr") = group.rows,
                nb::arg("negative_infinity_representation") = neg_inf_repr,
                nb::arg("positive_infinity_representation") = pos_inf_repr,
                nb::arg("default_score") = 0.0, nb::arg("null_score") = 0.0);
        }
        attr_binnings.append(c.global("AttributeBinning")(
            nb::arg("attribute") = attr, nb::arg("attribute_data_type") = attr_dtype,
            nb::arg("attribute_binning") = binning_definition));
    }
    if (PyErr_Occurred()) rt::raise_current();

    // 13. The scorecard record and its package.
    nb::object expert_score = expert_score_class(
        nb::arg("type") = c.global("PredictiveModelType").attr("EXPERT_SCORE"),
        nb::arg("feature_names") = unique_attributes_no_intercept, nb::arg("intercept") = intercept,
        nb::arg("intercept_name") = intercept_name);
    nb::object extended_predictive_model =
        extended_model_class(nb::arg("external_model") = expert_score,
                             nb::arg("attributes") = unique_attributes_no_intercept);

    // 14. Binnings, attributes and kind.
    extended_predictive_model.attr("attribute_preprocessing").attr("binning") = attr_binnings;
    extended_predictive_model.attr("attributes") = unique_attributes_no_intercept;
    extended_predictive_model.attr("predictive_model_type") =
        c.global("PredictiveModelType").attr("EXPERT_SCORE");
    return extended_predictive_model;
}

nb::object create_model_from_csv(Call& c) {
    nb::handle filename = c[1];
    nb::handle delimiter = c[2];
    nb::object pl = polars();
    nb::object df =
        pl.attr("read_csv")(nb::arg("source") = filename, nb::arg("separator") = delimiter);
    return c.self().attr("create_model_from_data_frame")(df);
}

} // namespace builder
