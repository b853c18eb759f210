// build, the request record, the package and its zip; model kind, name,
// creation date and PMML label.
#include "builder/builder.hpp"

namespace builder {
namespace {

// `value or []` and `value or {}`.
nb::object or_new_list(nb::handle value) { return truthy(value) ? nb::borrow(value) : nb::list(); }
nb::object or_new_dict(nb::handle value) { return truthy(value) ? nb::borrow(value) : nb::dict(); }

nb::object model_kind(const Call& c, const char* member) {
    return c.global("PredictiveModelType").attr(member);
}

// Whether a Cox model reaches this module's own dump: the package step, the
// dispatch and the dump are the instance's, fetched without running Python code.
bool dumps_cox_itself(const Call& c) {
    auto own = [&](const char* name, rt::Body body) {
        return rt::peek_method(c.self(), nb::str(name), c.module()) == body;
    };
    return own("_build_predictive_model", _build_predictive_model) &&
           own("_get_dumped_model", _get_dumped_model) &&
           own("cox_ph_fitter_model_dump", cox_ph_fitter_model_dump);
}

} // namespace

// ---------------------------------------------------------------------------
// Request assembly

nb::object build(Call& c) {
    nb::handle self = c.self();
    nb::object model = nb::borrow(c[1]);
    nb::handle model_type = c[4];

    // 1-2. Any pandas frame becomes a polars frame (a scorecard when no kind is given).
    nb::object pandas = nb::module_::import_("pandas");
    if (is_instance(model, pandas.attr("DataFrame"))) {
        nb::object polars = nb::module_::import_("polars");
        model = polars.attr("from_pandas")(model);
    }

    // 3. The kind, given or detected.
    nb::object kind = self.attr("_validate_model_type")(nb::arg("model_type") = model_type,
                                                        nb::arg("model") = model);

    // 4. An XGBoost classifier is carried on as its booster.
    if (equals(kind, model_kind(c, "XGB")))
        model = self.attr("_validate_xgboost_model")(nb::arg("model") = model);

    // A Cox baseline that the dump refuses fails now, with the dump's own error:
    // with other baselines the feature names, read long before the dump, are not
    // plain texts, and the request record would refuse them with a less helpful
    // error. Only where this module's dump is the one that would run.
    if (equals(kind, model_kind(c, "COX_PH_FITTER")) && dumps_cox_itself(c)) {
        nb::object method = rt::guarded(
            [&] { return nb::object(model.attr("baseline_estimation_method")); },
            [](const nb::python_error&) { return nb::object(); }); // left to the later steps
        if (method.is_valid()) require_breslow_baseline(method);
    }

    // 5. The request record.
    nb::object request = self.attr("prepare_predictive_model_data")(
        nb::arg("model") = model, nb::arg("attributes") = c[2], nb::arg("model_name") = c[3],
        nb::arg("model_type") = kind, nb::arg("data") = c[5], nb::arg("label_name") = c[6],
        nb::arg("target_class") = c[7], nb::arg("attribute_binning") = c[8],
        nb::arg("attribute_transformation") = c[9], nb::arg("dummy_encoding") = c[10],
        nb::arg("monitoring_data") = c[11], nb::arg("hyperparameters") = c[12],
        nb::arg("general_notes") = c[13], nb::arg("attribute_description") = c[14],
        nb::arg("column_name_sample") = c[15], nb::arg("column_name_date") = c[16],
        nb::arg("column_name_prediction") = c[17], nb::arg("evaluate_performance") = c[18],
        nb::arg("learning_curves_data") = c[19], nb::arg("created_date") = c[20]);

    // 6. The package.
    return self.attr("_build_predictive_model")(nb::arg("predictive_model") = model,
                                                nb::arg("request_data") = request);
}

nb::object prepare_predictive_model_data(Call& c) {
    nb::handle self = c.self();
    nb::handle model = c[1], attributes = c[2], model_name = c[3], model_type = c[4];
    nb::handle data = c[5], label_name = c[6], target_class = c[7], attribute_binning = c[8];
    nb::handle attribute_transformation = c[9], dummy_encoding = c[10];
    nb::handle monitoring_data = c[11], hyperparameters = c[12], general_notes = c[13];
    nb::handle attribute_description = c[14], column_name_sample = c[15];
    nb::handle column_name_date = c[16], column_name_prediction = c[17];
    nb::handle evaluate_performance = c[18], learning_curves_data = c[19], created_date = c[20];

    // 1. Preprocessing definitions into records.
    nb::object dummy_encoding_formatted = self.attr("_format_dummy_encoding")(dummy_encoding);
    nb::object transformations_formatted =
        self.attr("_format_transformations")(attribute_transformation);

    // 2. Kind and name.
    nb::object kind = self.attr("_validate_model_type")(nb::arg("model_type") = model_type,
                                                        nb::arg("model") = model);
    nb::object name = self.attr("_validate_model_name")(nb::arg("model_name") = model_name,
                                                        nb::arg("model_type_final") = kind);

    // 3. Predictors from the model's feature names (the raw binning mapping goes in).
    nb::object predictors = self.attr("_validate_feature_names")(
        nb::arg("attributes") = attributes, nb::arg("transformations") = transformations_formatted,
        nb::arg("attribute_binning") = attribute_binning,
        nb::arg("dummy_encoding") = dummy_encoding_formatted, nb::arg("model") = model);

    // 4. A PMML document may name its own label.
    nb::object label = nb::borrow(label_name);
    if (equals(kind, model_kind(c, "PMML")))
        label = self.attr("_validate_label_name")(nb::arg("label_name") = label_name,
                                                  nb::arg("model") = model);

    // 5. The sample description always uses the caller's label column.
    nb::object sample_metadata = self.attr("_get_data_sample_description")(
        nb::arg("data") = data, nb::arg("column_name_label") = label_name,
        nb::arg("column_name_sample") = column_name_sample,
        nb::arg("column_name_date") = column_name_date);

    // 6. Performance, then images (with the caller's target class).
    nb::object performance = self.attr("_get_predictive_model_performance")(
        nb::arg("data") = data, nb::arg("column_name_sample") = column_name_sample,
        nb::arg("column_name_prediction") = column_name_prediction,
        nb::arg("evaluate_performance") = evaluate_performance);
    nb::object images = self.attr("_generate_images")(
        nb::arg("data") = data, nb::arg("model") = model, nb::arg("model_type") = kind,
        nb::arg("target_class") = target_class,
        nb::arg("learning_curves_data") = learning_curves_data);

    // 7. The record, its values worked out in keyword order.
    nb::object request_data_class = c.global("RequestData");
    nb::object predictors_final = or_new_list(predictors);
    nb::object validate_monitoring = c.global("PredictiveModelMonitoring").attr("model_validate");
    nb::object monitoring = validate_monitoring(or_new_dict(monitoring_data));

    nb::object validate_description = c.global("PredictiveModelDescription").attr("model_validate");
    nb::dict description;
    description["predictive_model_name"] = name;
    description["sample_metadata"] = sample_metadata;
    description["attribute_description"] = attribute_description;
    description["hyperparameters"] = hyperparameters;
    description["number_of_trainable_parameters"] = nb::none();
    description["general_notes"] = general_notes;
    description["predictive_model_created"] =
        self.attr("_validate_model_created_value")(created_date);
    description["attached_images"] = images;
    nb::object description_record = validate_description(description);

    nb::object transformations_final = or_new_list(transformations_formatted);
    nb::object dummy_encoding_final = or_new_list(dummy_encoding_formatted);

    return request_data_class(
        nb::arg("model_type") = kind, nb::arg("target_class") = target_class,
        nb::arg("label_name") = label, nb::arg("predictors") = predictors_final,
        nb::arg("attribute_binning") = attribute_binning, nb::arg("monitoring_data") = monitoring,
        nb::arg("description") = description_record, nb::arg("model_performance") = performance,
        nb::arg("attribute_transformation") = transformations_final,
        nb::arg("dummy_encoding") = dummy_encoding_final);
}

// ---------------------------------------------------------------------------
// The package and its zip

namespace {
constexpr const char* msg_scorecard_monitoring =
    "Monitoring data is not part of an expert-score package and is left out.";
constexpr const char* msg_forest_target_class =
    "Parameter 'target_class' was not provided for RandomForest model. Value was automatically "
    "set to '";
constexpr const char* msg_forest_target_class_failed =
    "Parameter 'target_class' was not provided for random forest model and could not be "
    "auto-detected (Error in auto-detection: ";

// The scorecard package, with the request's label, target class, description and performance.
nb::object build_scorecard(const Call& c, nb::handle model, nb::handle request) {
    nb::object frame = c.global("cast")("pl.DataFrame", model);
    nb::object package = c.self().attr("create_model_from_data_frame")(nb::arg("df") = frame);
    package.attr("target") = request.attr("label_name");
    package.attr("target_class") = request.attr("target_class");
    package.attr("description") = request.attr("description");
    package.attr("performance") = request.attr("model_performance");

    // The package holds no monitoring data for this kind; say so when some was given.
    nb::object monitoring = request.attr("monitoring_data");
    nb::object none_given =
        c.global("PredictiveModelMonitoring").attr("model_validate")(nb::dict());
    if (!monitoring.is_none() && differs(monitoring, none_given))
        c.warning(nb::str(msg_scorecard_monitoring));
    return package;
}

// A random forest without a target class takes its last class label.
void take_forest_target_class(const Call& c, nb::handle dump, nb::handle request) {
    rt::guarded(
        [&] {
            nb::object classes = dump["random_forest_model"]["classes_"];
            request.attr("target_class") = classes[nb::int_(-1)];
            c.warning(rt::join(msg_forest_target_class, request.attr("target_class"), "'"));
            return 0;
        },
        [&](const nb::python_error& caught) -> int {
            rt::raise_during(
                PyExc_ValueError,
                rt::join(msg_forest_target_class_failed, nb::str(caught.value()), ")."), caught);
        });
}
} // namespace

nb::object _build_predictive_model(Call& c) {
    nb::handle self = c.self();
    nb::handle predictive_model = c[1];
    nb::handle request = c[2];

    // 1. The package class.
    nb::object extended_model_class = import_from(
        "ulmorex_analytics.predictive_models.extended_predictive_model", "ExtendedPredictiveModel");

    // 2. A scorecard is imported whole.
    if (equals(request.attr("model_type"), model_kind(c, "EXPERT_SCORE")))
        return build_scorecard(c, predictive_model, request);

    // 3. The model dump. Here and below the method is looked up and the record's
    // fields are read in the order of the call's keywords (C++ leaves the order
    // of argument evaluation open).
    nb::object get_dumped_model = self.attr("_get_dumped_model");
    nb::object dump_kind = request.attr("model_type");
    nb::object dump_attributes = request.attr("predictors");
    nb::object dump =
        get_dumped_model(nb::arg("model") = predictive_model, nb::arg("model_type") = dump_kind,
                         nb::arg("attributes") = dump_attributes);

    // 4. A PMML dump names its features.
    if (equals(request.attr("model_type"), model_kind(c, "PMML"))) {
        nb::str key("feature_names");
        if (rt::checked(PySequence_Contains(dump.ptr(), key.ptr())) == 0)
            dump[key] = request.attr("predictors");
    }

    // 5. A random forest's default target class.
    if (equals(request.attr("model_type"), model_kind(c, "RANDOM_FOREST")) &&
        request.attr("target_class").is_none())
        take_forest_target_class(c, dump, request);

    // 6. The caller's binning mapping into records.
    nb::object prepare_attribute_binning = self.attr("_prepare_attribute_binning");
    nb::object binning =
        prepare_attribute_binning(nb::arg("attribute_binning") = request.attr("attribute_binning"));

    // 7. Attributes detected from the model when none were derived (not for PMML).
    if (differs(request.attr("model_type"), model_kind(c, "PMML")) &&
        rt::checked(PyObject_Length(request.attr("predictors").ptr())) == 0) {
        nb::object detect = self.attr("automated_attribute_detection");
        nb::object transformations = request.attr("attribute_transformation");
        nb::object dummy_encoding = request.attr("dummy_encoding");
        request.attr("predictors") = detect(
            nb::arg("model") = predictive_model, nb::arg("transformations") = transformations,
            nb::arg("binnings") = binning, nb::arg("dummy_encoding") = dummy_encoding);
    }

    // 8. The names a binning may refer to: predictors and new transformation outputs.
    nb::object names = request.attr("predictors").attr("copy")();
    nb::object transformations = request.attr("attribute_transformation");
    if (!transformations.is_none()) {
        for (nb::handle transformation : transformations) {
            nb::object new_name = transformation.attr("transformed_attribute_name");
            if (!new_name.is_none() && differs(new_name, transformation.attr("attribute")))
                names.attr("append")(new_name);
        }
    }

    // 9. Only binnings of known names are kept.
    binning = self.attr("_validate_binning_defined_for_valid_attributes")(
        nb::arg("attributes") = names, nb::arg("attribute_binning") = binning);

    // 10. The preprocessing record.
    nb::object validate_preprocessing = c.global("AttributePreprocessing").attr("model_validate");
    nb::dict preprocessing_dict;
    preprocessing_dict["transformations"] = or_new_list(request.attr("attribute_transformation"));
    preprocessing_dict["binning"] = or_new_list(binning);
    preprocessing_dict["dummy_encoding"] = or_new_list(request.attr("dummy_encoding"));
    nb::object preprocessing = validate_preprocessing(preprocessing_dict);

    // 11. The package dictionary, each value read from the record as its key is filled.
    nb::dict extended_model_dict;
    if (equals(request.attr("model_type"), model_kind(c, "PMML"))) {
        extended_model_dict["external_model"] = dump;
        extended_model_dict["attributes"] = request.attr("predictors");
        extended_model_dict["predictive_model_type"] = request.attr("model_type");
        extended_model_dict["target"] = request.attr("label_name");
    } else {
        extended_model_dict["external_model"] = dump;
        extended_model_dict["predictive_model_type"] = request.attr("model_type");
        extended_model_dict["attributes"] = request.attr("predictors");
        extended_model_dict["target"] = request.attr("label_name");
        extended_model_dict["target_class"] = request.attr("target_class");
        extended_model_dict["attribute_preprocessing"] = preprocessing;
        extended_model_dict["description"] = request.attr("description");
        extended_model_dict["performance"] = request.attr("model_performance");
        extended_model_dict["monitoring"] = request.attr("monitoring_data");
    }

    // 12. The package.
    return extended_model_class.attr("model_validate")(extended_model_dict);
}

nb::object save_model_to_zip(Call& c) {
    nb::handle extended_predictive_model = c[1];
    nb::handle filename = c[2];

    nb::object content = extended_predictive_model.attr("get_content")();
    nb::object zip_bytes = content.attr("save_to_zip")();
    // `filename.write_bytes` is looked up before the bytes are fetched, so an
    // object without it fails before anything is written.
    nb::object write_bytes = filename.attr("write_bytes");
    write_bytes(zip_bytes.attr("getvalue")());
    return nb::none();
}

// ---------------------------------------------------------------------------
// Model kind

nb::object _validate_model_type(Call& c) {
    nb::handle model_type = c[1];
    nb::handle model = c[2];
    if (model_type.is_none()) return c.self().attr("_get_model_type")(nb::arg("model") = model);
    return c.global("PredictiveModelType")(model_type);
}

nb::object _get_model_type(Call& c) {
    nb::handle model = c[1];

    // 1. Every library a kind may come from, whatever the model.
    nb::object random_forest = import_from("sklearn.ensemble", "RandomForestClassifier");
    nb::object logistic_regression = import_from("sklearn.linear_model", "LogisticRegression");
    nb::object booster = import_from("xgboost", "Booster");
    nb::object xgb_classifier = import_from("xgboost", "XGBClassifier");
    nb::object polars = nb::module_::import_("polars");
    nb::object cox_ph_fitter = import_from("lifelines", "CoxPHFitter");

    // 2. The first matching class decides.
    struct Row {
        const char* member;
        const char* message;
    };
    auto detected = [&](const Row& row) {
        c.info(nb::str(row.message));
        return model_kind(c, row.member);
    };
    if (is_instance(model, c.global("io").attr("StringIO")))
        return detected({"PMML", "Automatically added model type PMML."});
    if (is_instance(model, logistic_regression))
        return detected(
            {"LOGISTIC_REGRESSION", "Automatically assigned model type LOGISTIC_REGRESSION."});
    if (is_instance(model, random_forest))
        return detected({"RANDOM_FOREST", "Automatically added model type RANDOM_FOREST."});
    if (is_instance(model, booster) || is_instance(model, xgb_classifier))
        return detected({"XGB", "Automatically added model type XGB."});
    if (is_instance(model, polars.attr("DataFrame")))
        return detected({"EXPERT_SCORE", "Automatically added model type EXPERT_SCORE."});
    if (is_instance(model, cox_ph_fitter))
        return detected({"COX_PH_FITTER", "Automatically added model type COX_PH_FITTER."});

    // 3. Nothing matched.
    nb::object members = c.global("PredictiveModelType").attr("__members__").attr("keys")();
    rt::raise(PyExc_TypeError,
              rt::join("Model type was not provided and neither could not be detected detected "
                       "automatically. Available model types are: ",
                       nb::str(members)));
}

nb::object _validate_xgboost_model(Call& c) {
    nb::handle model = c[1];
    nb::object booster = import_from("xgboost", "Booster");
    nb::object xgb_classifier = import_from("xgboost", "XGBClassifier");
    if (is_instance(model, xgb_classifier)) return nb::borrow(model).attr("get_booster")();
    if (is_instance(model, booster)) return nb::borrow(model);
    rt::raise(
        PyExc_TypeError,
        rt::join("Error in converting classifier to booster. Available model for XGBoost are:",
                 nb::str(nb::make_tuple(xgb_classifier, booster))));
}

// ---------------------------------------------------------------------------
// Model name and creation date

nb::object _validate_model_name(Call& c) {
    nb::handle model_name = c[1];
    nb::handle model_type_final = c[2];
    if (!model_name.is_none()) return nb::borrow(model_name);
    nb::object generated =
        c.self().attr("_generate_model_name")(nb::arg("model_type") = model_type_final);
    c.warning(rt::join("Model name was not provided. Generated model name: '", generated, "'."));
    return generated;
}

nb::object _generate_model_name(Call& c) {
    nb::handle model_type = c[1];
    nb::object prefix = nb::borrow(model_type).attr("value").attr("lower")();
    nb::object datetime = c.global("datetime");
    nb::object now = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    nb::object stamp = now.attr("strftime")("%Y%m%d%H%M%S");
    return prefix + nb::str("_") + stamp;
}

nb::object _validate_model_created_value(Call& c) {
    nb::handle model_created = c[1];
    if (!model_created.is_none()) return nb::borrow(model_created);
    c.info(nb::str("Request data 'model_created_date' was not provided. Current date will be used "
                   "as a date when the model was created."));
    return c.global("datetime").attr("date").attr("today")();
}

// ---------------------------------------------------------------------------
// PMML label

nb::object _validate_label_name(Call& c) {
    nb::handle label_name = c[1];
    nb::handle model = c[2];
    if (!label_name.is_none()) return nb::borrow(label_name);
    return c.self().attr("_detect_target_name")(nb::arg("model") = model);
}

nb::object _detect_target_name(Call& c) {
    nb::handle model = c[1];
    nb::object model_pmml_class =
        import_from("ulmorex_analytics.predictive_models.pmml_model", "ModelPMML");
    if (!is_instance(model, c.global("io").attr("StringIO")))
        rt::raise(PyExc_ValueError,
                  rt::join("Unable to detect target name for model of type ",
                           nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr())))),
                           ". Only PMML models are supported."));
    nb::object stream = nb::borrow(model);
    stream.attr("seek")(0);
    nb::object text = stream.attr("read")();
    nb::object pmml =
        model_pmml_class(nb::arg("pmml_model") = text, nb::arg("type") = model_kind(c, "PMML"));
    return pmml.attr("_get_target_name")();
}

} // namespace builder
