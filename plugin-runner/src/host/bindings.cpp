/*
 * Registers the plugin world's functions with a component linker. A call from the plugin has its
 * WIT arguments turned into a JSON array and sent to the parent by `call_host`, and the JSON reply
 * is read back into WIT values. The shared type objects in `world_types()` steer both directions,
 * and some are recognised by address, so registration and conversion must use the same objects.
 * `Registrar` holds the two ways a failed call can end: a trap, or an error value for the plugin.
 * Own-block streams keep their state in the store's resource table between calls. The last part
 * builds a WASI context whose clock lets a sleeping plugin be stopped.
 */
#include "bindings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "../main/world_layout.h"
#include "call_host.h"
#include "log_host.h"
#include "platform/random.h"
#include "wasm/wasi/host.h"

namespace runner {
namespace wc = wasm::component;
namespace json = platform::json;
using wc::Kind;
using wc::TypeRef;
using wc::Val;
namespace t = wc::t;

namespace {

// A string that carries JSON text: sent to the parent as the value it holds, read back as compact JSON text.
// Told apart from other strings by identity; to the type check it is a plain string.
const TypeRef& json_text() {
    // The static gives each call the same pointer. A second string type built the same way would
    // still pass the type check, but `to_json` and `from_json` compare addresses and would treat
    // its text as a plain string.
    static const TypeRef type = [] {
        auto t = std::make_shared<wc::ValType>();
        t->kind = Kind::String;
        return TypeRef(t);
    }();
    return type;
}

// Drops each dash and raises the letter after it, so `parent-id` gives `parentId` and `sha256`
// stays as it is. Only a to z are raised; a digit after a dash is kept unchanged. The results are
// the JSON keys shared with the parent, so a renamed WIT field also renames its key.
std::string camel_case(std::string_view kebab) {
    std::string out;
    bool upper = false;
    for (char c : kebab) {
        if (c == '-') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

// ---- the world's types ----

struct WorldTypes {
    // The order of the cases matters: `host_call_error_val` uses the number of
    // `HostCallError::kind` as the case index, so the two lists must stay in step.
    TypeRef host_call_error = t::variant({{"budget-reached", t::string()},
                                          {"not-allowed", t::string()},
                                          {"failed", t::string()},
                                          {"unavailable", t::string()}});
    // `anchor_val` fills this record by position, so its fields must keep the order start, end,
    // quote.
    TypeRef anchor = t::record({{"start", t::u32()}, {"end", t::u32()}, {"quote", t::string()}});
    // notes
    TypeRef note_block = t::record({{"id", t::string()},
                                    {"text", t::string()},
                                    {"parent-id", t::option(t::string())},
                                    {"created-at", t::s64()},
                                    {"updated-at", t::s64()},
                                    {"author", t::string()},
                                    {"made-by", t::option(t::string())}});
    // Replies with facts are read by `fact_val`, which fills the fields by position. Adding or
    // moving a field here needs the same change there.
    TypeRef fact = t::record({{"id", t::string()},
                              {"entity", t::string()},
                              {"attribute", t::string()},
                              {"value", json_text()},
                              {"ref", t::option(t::string())},
                              {"source", t::string()},
                              {"confidence", t::option(t::f64())},
                              {"anchor", t::option(anchor)},
                              {"created-at", t::s64()}});
    TypeRef due_mention =
        t::record({{"start", t::u32()}, {"end", t::u32()}, {"quote", t::string()}, {"date", t::string()}});
    // writes
    TypeRef set_value_options = t::record({{"confidence", t::option(t::option(t::f64()))},
                                           {"anchor", t::option(t::option(anchor))},
                                           {"inputs", t::option(json_text())}});
    // `record_to_json` knows this type by its address and leaves out a `confidence` or `anchor`
    // that is none. A record with the same fields but its own address would send them as null.
    TypeRef fact_value = t::record(
        {{"value", json_text()}, {"confidence", t::option(t::f64())}, {"anchor", t::option(anchor)}});
    // steps
    TypeRef step_pairs = t::list(t::tuple({t::string(), t::option(t::string())}));
    // `step_result_val` builds this by index: 0 is `done` with the output as JSON text, 1 is
    // `compute`, which carries nothing.
    TypeRef step_result = t::variant({{"done", t::string()}, {"compute", nullptr}});
    // Here `compute` carries a list of strings, unlike in `step_result`. `step_each_result_val`
    // relies on the order of the two cases.
    TypeRef step_each_result = t::variant({{"done", step_pairs}, {"compute", t::list(t::string())}});
    // ai
    TypeRef ai_route =
        t::record({{"provider", t::string()}, {"model", t::string()}, {"privacy", t::string()}});
    TypeRef ai_missing = t::record({{"code", t::string()}, {"reason", t::string()}});
    // At most one of `route` and `missing` need be set; `ai_availability_val` fills both by
    // position and leaves them none when the reply says nothing about the capability.
    TypeRef ai_capability = t::record(
        {{"name", t::string()}, {"route", t::option(ai_route)}, {"missing", t::option(ai_missing)}});
    TypeRef ai_availability = t::record({{"claude", t::bool_()},
                                         {"decider", t::option(t::string())},
                                         {"capabilities", t::list(ai_capability)}});
    // `schema` is JSON text and so reaches the parent as the value it describes, while `system`
    // and `input` are sent as ordinary strings even if they happen to hold JSON.
    TypeRef ai_structured_request = t::record({{"purpose", t::string()},
                                               {"schema", json_text()},
                                               {"system", t::string()},
                                               {"input", t::string()},
                                               {"max-tokens", t::option(t::u32())},
                                               {"images", t::list(t::string())},
                                               {"subjects", t::list(t::string())}});
    // An enum argument is sent as its label, so these words are themselves part of what the parent
    // reads.
    TypeRef ai_decide_size = t::enum_({"small", "medium", "large"});
    TypeRef ai_decide_request = t::record({{"purpose", t::string()},
                                           {"state", json_text()},
                                           {"questions", json_text()},
                                           {"size", t::option(ai_decide_size)},
                                           {"subjects", t::list(t::string())}});
    TypeRef ai_embed_request = t::record({{"purpose", t::string()},
                                          {"texts", t::list(t::string())},
                                          {"dimensions", t::option(t::u32())},
                                          {"kind", t::option(t::string())},
                                          {"subjects", t::list(t::string())}});
    TypeRef ai_transcribe_request = t::record({{"purpose", t::string()},
                                               {"file", t::string()},
                                               {"language", t::option(t::string())},
                                               {"subjects", t::list(t::string())}});
    TypeRef ai_find_personal_request =
        t::record({{"purpose", t::string()}, {"text", t::string()}, {"subjects", t::list(t::string())}});
    TypeRef transcript_segment = t::record({{"start", t::f64()}, {"end", t::f64()}, {"text", t::string()}});
    TypeRef transcription = t::record({{"text", t::string()},
                                       {"language", t::option(t::string())},
                                       {"segments", t::list(transcript_segment)}});
    TypeRef personal_span =
        t::record({{"start", t::u32()}, {"end", t::u32()}, {"label", t::string()}, {"text", t::string()}});
    // log
    TypeRef log_level = t::enum_({"debug", "info", "warn", "error"});
    // net
    TypeRef header_list = t::list(t::tuple({t::string(), t::string()}));
    // The headers go out as an array of two-element arrays, and the body goes through
    // `bytes_to_json` as a whole instead of as a list of numbers.
    TypeRef net_request = t::record({{"method", t::string()},
                                     {"url", t::string()},
                                     {"headers", header_list},
                                     {"body", t::option(t::list(t::u8()))},
                                     {"secret", t::option(t::string())}});
    // Must use the same `header_list` object as the rest of the table: `from_json` compares its
    // address to decide that malformed pairs are dropped.
    TypeRef net_response =
        t::record({{"status", t::u16()}, {"headers", header_list}, {"body", t::list(t::u8())}});
    // files
    TypeRef file_meta = t::record({{"id", t::string()},
                                   {"sha256", t::string()},
                                   {"name", t::string()},
                                   {"mime", t::string()},
                                   {"size", t::u64()},
                                   {"created-at", t::s64()}});
    // suggest
    TypeRef suggestion_action =
        t::record({{"label", t::string()}, {"op", t::string()}, {"args", t::option(json_text())}});
    TypeRef suggestion_place = t::enum_({"margin", "today", "notify"});
    // An `expires` that is none is sent as null, not left out, because this record is not one of
    // the two that `record_to_json` treats otherwise.
    TypeRef suggestion = t::record({{"about", t::list(t::string())},
                                    {"because", t::list(anchor)},
                                    {"kind", t::string()},
                                    {"title", t::string()},
                                    {"actions", t::list(suggestion_action)},
                                    {"place", suggestion_place},
                                    {"expires", t::option(t::s64())}});
    // act
    TypeRef act_request = t::record({{"kind", t::string()},
                                     {"summary", t::string()},
                                     {"amount", t::option(t::u64())},
                                     {"currency", t::option(t::string())},
                                     {"details", json_text()}});
    TypeRef act_result = t::record({{"confirmed", t::bool_()}, {"receipt", t::option(t::string())}});
    // conversation
    TypeRef thread_turn =
        t::record({{"id", t::string()}, {"text", t::string()}, {"author", t::string()}, {"depth", t::u32()}});
    TypeRef addressee = t::record({{"plugin", t::string()}, {"p", t::option(t::f64())}, {"by", t::string()}});
};

// Built once, on the first call, and then unchanged, so the address of each type stays the same
// while the process runs. The identity checks and the keys of `record_readers` depend on that.
const WorldTypes& world_types() {
    static const WorldTypes types;
    return types;
}

// ---- arguments: WIT values to JSON ----

Json to_json(const Val& v, const wc::ValType& type);

// Walks the field types and the values side by side, by position, and takes each key from the
// field's name. The loop ends at the shorter of the two, so a mismatch drops fields instead of
// reading past the end.
Json record_to_json(const Val& v, const wc::ValType& type) {
    // The write options and the value objects leave out an option that is none instead of writing null.
    const bool omit_none =
        &type == world_types().set_value_options.get() || &type == world_types().fact_value.get();
    Json out = Json::object();
    for (std::size_t i = 0; i < type.fields.size() && i < v.items.size(); ++i) {
        const auto& field = type.fields[i];
        const Val& value = v.items[i];
        std::string key = camel_case(field.name);
        const wc::ValType& ft = *field.type;
        if (ft.kind == Kind::Option && ft.elems[0]->kind == Kind::Option) {
            // Outer none: the key is left out; some of none: null; some of some: the value.
            if (value.disc == 0) continue;
            const Val& inner = value.items[0];
            // The value and its type must be unwrapped by the same two levels: `inner.items[0]` is
            // the payload and `elems[0]->elems[0]` is the payload's type.
            out[key] = inner.disc == 0 ? Json(nullptr) : to_json(inner.items[0], *ft.elems[0]->elems[0]);
            continue;
        }
        // For example, a fact value with the text `5` and no confidence or anchor becomes
        // {"value":5}, while in another record the two would appear as null.
        if (omit_none && ft.kind == Kind::Option && value.disc == 0) continue;
        out[key] = to_json(value, ft);
    }
    return out;
}

// The type decides how the value is read; the value's own kind is not looked at, so the two must
// belong together. Lists, tuples, records and options recurse. Kinds with no case here, such as
// variants and results, become null, so a parameter of such a kind would lose its content.
Json to_json(const Val& v, const wc::ValType& type) {
    switch (type.kind) {
        case Kind::Bool:
            return v.u != 0;
        case Kind::U8:
        case Kind::U16:
        case Kind::U32:
        case Kind::U64:
            return v.u;
        case Kind::S8:
        case Kind::S16:
        case Kind::S32:
        case Kind::S64:
            // Signed numbers are kept in the unsigned field too. The cast restores the sign: 64
            // set bits go out as -1 and not as 18446744073709551615.
            return static_cast<std::int64_t>(v.u);
        case Kind::F32:
            return f64_to_json(static_cast<double>(v.as_f32()));
        case Kind::F64:
            return f64_to_json(v.as_f64());
        case Kind::String:
            if (&type == json_text().get()) {
                // The plugin's text is parsed so that the parent gets a value and not a quoted
                // string: the text {"a":1} arrives as an object. Text that doesn't parse is sent
                // as null, and the call still goes ahead.
                auto parsed = json::parse(v.s);
                return parsed ? std::move(*parsed) : Json(nullptr);
            }
            return v.s;
        case Kind::List: {
            // A list may come packed (its elements' bytes back to back) or element by element.
            if (type.elems[0]->kind == Kind::U8) return bytes_to_json(v.to_bytes());
            Json out = Json::array();
            // `list_items` covers both layouts, so the elements are converted one at a time
            // however the list was delivered.
            for (const Val& e : v.list_items()) out.push_back(to_json(e, *type.elems[0]));
            return out;
        }
        // A tuple has no field names, so it becomes an array in element order: the pair of `k1`
        // and the JSON text `2` is sent as ["k1",2].
        case Kind::Tuple: {
            Json out = Json::array();
            for (std::size_t i = 0; i < type.elems.size() && i < v.items.size(); ++i)
                out.push_back(to_json(v.items[i], *type.elems[i]));
            return out;
        }
        case Kind::Record:
            return record_to_json(v, type);
        case Kind::Enum:
            // The label is sent as written in the type, without `camel_case`. An index past the
            // last label gives null.
            return v.disc < type.labels.size() ? Json(type.labels[v.disc]) : Json(nullptr);
        case Kind::Option:
            // Both none and some of none give null here. `record_to_json` handles an option of an
            // option itself, since there the difference has to reach the parent.
            return v.disc == 0 ? Json(nullptr) : to_json(v.items[0], *type.elems[0]);
        default:
            return nullptr;
    }
}

// Arguments go by position and the parameter names are not sent, so the order of the parameters in
// the registrations below is what the parent relies on. `entity-id` sends [scope, kind, key], and
// a function without parameters sends an empty array.
Json args_to_json(const std::vector<Val>& args, const wc::FuncType& type) {
    Json out = Json::array();
    for (std::size_t i = 0; i < args.size() && i < type.params.size(); ++i)
        out.push_back(to_json(args[i], *type.params[i].type));
    return out;
}

// ---- replies: JSON to WIT values, by the reading rules ----

const Json& null_json() {
    // Gives absent members and elements a real null to refer to, so that `from_json` needs no
    // separate path for them: an option becomes none, and other types follow their own rule for
    // null.
    static const Json null = nullptr;
    return null;
}

using RecordReader = std::function<Val(const Json&)>;

// Readers of the records whose reply keys are not the fields' camelCase names.
const std::map<const wc::ValType*, RecordReader>& record_readers();

Val from_json(const Json& j, const wc::ValType& type);

// Keeps the rule for elements that are not strings in one place, `read_string_list`; `from_json`
// and the `compute` case of `begin-each` both come through here.
Val string_list(const Json& j) {
    std::vector<Val> out;
    for (auto& s : read_string_list(j)) out.push_back(Val::string(std::move(s)));
    return Val::list(std::move(out));
}

// The counterpart of `to_json`. It has no way to report a misfit: a reply of the wrong shape gives
// a default, such as an empty list, none or the first enum label, and the plugin's call goes on.
// Readers for single functions use it for the parts of a reply that need no special treatment.
Val from_json(const Json& j, const wc::ValType& type) {
    switch (type.kind) {
        case Kind::Bool:
            return Val::bool_(read_bool(j));
        case Kind::U8:
            return Val::u8(static_cast<std::uint8_t>(read_u64(j)));
        case Kind::U16:
            return Val::u16(read_u16(j));
        case Kind::U32:
            return Val::u32(read_u32(j));
        case Kind::U64:
            return Val::u64(read_u64(j));
        case Kind::S8:
            return Val::s8(static_cast<std::int8_t>(read_s64(j)));
        case Kind::S16:
            return Val::s16(static_cast<std::int16_t>(read_s64(j)));
        case Kind::S32:
            return Val::s32(static_cast<std::int32_t>(read_s64(j)));
        case Kind::S64:
            return Val::s64(read_s64(j));
        case Kind::F32:
            return Val::f32(read_f32(j));
        case Kind::F64:
            return Val::f64(read_f64(j));
        case Kind::String:
            // The value is written out as JSON, so a string in the reply reaches the plugin with
            // its quotes, and a missing member of a record reaches it as the text `null`.
            if (&type == json_text().get()) return Val::string(json::write(j));
            return Val::string(read_string(j));
        case Kind::List: {
            const wc::ValType& elem = *type.elems[0];
            if (elem.kind == Kind::U8) return Val::bytes(read_bytes(j));
            // A list of JSON text must not take this path: its elements can be values of any kind
            // and each has to be written out as text, which the loop below does through
            // `from_json`.
            if (elem.kind == Kind::String && &elem != json_text().get()) return string_list(j);
            std::vector<Val> out;
            if (j.is_array()) {
                // Only the header list drops a malformed entry. Another list of tuples keeps it,
                // with null standing in for the missing elements, so the count stays the same.
                bool pairs = &type == world_types().header_list.get();
                for (const Json& e : j) {
                    if (pairs) {
                        auto pair = header_pair_from_json(e);
                        if (!pair) continue;
                        out.push_back(Val::tuple({Val::string(pair->first), Val::string(pair->second)}));
                    } else {
                        out.push_back(from_json(e, elem));
                    }
                }
            }
            return Val::list(std::move(out));
        }
        // The result has exactly as many elements as the type. Missing ones are read from null and
        // extra ones are ignored, so the value fits the type even when the array doesn't.
        case Kind::Tuple: {
            std::vector<Val> out;
            for (std::size_t i = 0; i < type.elems.size(); ++i)
                out.push_back(from_json(j.is_array() && i < j.size() ? j[i] : null_json(), *type.elems[i]));
            return Val::tuple(std::move(out));
        }
        case Kind::Record: {
            auto& readers = record_readers();
            // This has to come before the generic reading, which would look for camelCase keys
            // that these records don't have in a reply. The lookup is by address, at whatever
            // depth the record sits, so the facts in a list are found as well.
            if (auto it = readers.find(&type); it != readers.end()) return it->second(j);
            std::vector<Val> out;
            for (const auto& field : type.fields) {
                // A reply that is not an object is treated like an object with no members: each
                // field is read from null, and the plugin still gets a complete record.
                const Json* m = j.is_object() ? json::member(j, camel_case(field.name)) : nullptr;
                out.push_back(from_json(m ? *m : null_json(), *field.type));
            }
            return Val::record(std::move(out));
        }
        // An enum value must name some label, so a string that matches none, or a value that is
        // not a string, becomes the first label.
        case Kind::Enum: {
            if (j.is_string()) {
                for (std::size_t i = 0; i < type.labels.size(); ++i)
                    if (type.labels[i] == j.get_ref<const std::string&>())
                        return Val::enum_(static_cast<std::uint32_t>(i));
            }
            return Val::enum_(0);
        }
        // A value of the wrong JSON kind becomes none instead of a some with a default inside: the
        // number 5 for an optional string gives none, not some of an empty string. Null is tested
        // first, so even an optional JSON text, as in `store.get`, reads null as none and not as
        // the text `null`.
        case Kind::Option: {
            if (j.is_null()) return Val::none();
            const wc::ValType& elem = *type.elems[0];
            bool fits = true;
            switch (elem.kind) {
                case Kind::String:
                    // JSON text takes a value of any kind, since it is written out as text and not
                    // read as a string.
                    fits = &elem == json_text().get() || j.is_string();
                    break;
                case Kind::Bool:
                    fits = j.is_boolean();
                    break;
                case Kind::F32:
                case Kind::F64:
                    fits = j.is_number();
                    break;
                case Kind::U8:
                case Kind::U16:
                case Kind::U32:
                case Kind::U64:
                    // Both tests are needed because a non-negative number may be held as a signed
                    // integer. A 7 passes either way; -1 and 2.5 give none.
                    fits = j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
                    break;
                case Kind::S8:
                case Kind::S16:
                case Kind::S32:
                case Kind::S64:
                    // `as_i64` decides here, so a number that it can't give as a signed 64-bit
                    // integer makes the option none.
                    fits = json::as_i64(j).has_value();
                    break;
                case Kind::List:
                case Kind::Tuple:
                    // Bytes may come in a form other than an array, so for them the decision is
                    // left to `read_bytes`. Other lists and tuples need an array.
                    fits = j.is_array() || (elem.kind == Kind::List && elem.elems[0]->kind == Kind::U8);
                    break;
                // A record takes anything but null; the members it lacks are then filled in by the
                // record's own reading.
                default:
                    break;
            }
            return fits ? Val::some(from_json(j, elem)) : Val::none();
        }
        // Gives a value with a kind and nothing in it. The variants that occur in replies have
        // readers of their own, such as `step_result_val`, and a new function that returns a
        // variant needs one too.
        default: {
            Val v;
            v.kind = type.kind;
            return v;
        }
    }
}

// The fallback stands in when the member is absent or not a string, and is empty unless the caller
// names another.
Val string_val(const Json& object, std::string_view key, std::string fallback = {}) {
    const std::string* s = json::string_member(object, key);
    return Val::string(s ? *s : std::move(fallback));
}

// Unlike `string_val`, this lets the plugin tell an absent member from an empty string.
Val optional_string_val(const Json& object, std::string_view key) {
    const std::string* s = json::string_member(object, key);
    return s ? Val::some(Val::string(*s)) : Val::none();
}

// A missing time is given as 0, because the field in the record is not an option.
Val s64_val(const Json& object, std::string_view key) {
    const Json* m = json::member(object, key);
    return Val::s64(m ? read_s64(*m) : 0);
}

Val anchor_val(const Anchor& a) {
    return Val::record({Val::u32(a.start), Val::u32(a.end), Val::string(a.quote)});
}

// `Val::record` takes no names, so the values must stand in the order of the fields of
// `WorldTypes::fact`. `Fact::value` is passed on as it is and not written out again, as that field
// already carries JSON text.
Val fact_val(const Json& j) {
    Fact f = facts_from_json(j);
    return Val::record({Val::string(f.id), Val::string(f.entity), Val::string(f.attribute),
                        Val::string(f.value), f.ref ? Val::some(Val::string(*f.ref)) : Val::none(),
                        Val::string(f.source),
                        f.confidence ? Val::some(Val::f64(*f.confidence)) : Val::none(),
                        f.anchor ? Val::some(anchor_val(*f.anchor)) : Val::none(), Val::s64(f.created_at)});
}

// Filled by position, in the order of the fields of `WorldTypes::file_meta`.
Val file_meta_val(const Json& j) {
    FileMeta f = files_from_json(j);
    return Val::record({Val::string(f.id), Val::string(f.sha256), Val::string(f.name), Val::string(f.mime),
                        Val::u64(f.size), Val::s64(f.created_at)});
}

// A block of notes: its time keys have underscores, `made-by` is "madeBy", and the author defaults to "user".
Val note_block_val(const Json& j) {
    // The generic reading would look for `parentId` and `createdAt`, find neither, and quietly
    // give none and a time read from null. The values follow the field order of
    // `WorldTypes::note_block`.
    return Val::record({string_val(j, "id"), string_val(j, "text"), optional_string_val(j, "parent_id"),
                        s64_val(j, "created_at"), s64_val(j, "updated_at"), string_val(j, "author", "user"),
                        optional_string_val(j, "madeBy")});
}

// Keyed by the address of the type in `world_types()`. A record added here is read by its function
// wherever `from_json` meets it, on its own, in an option or in a list. The function has to build
// the fields in the type's order.
const std::map<const wc::ValType*, RecordReader>& record_readers() {
    static const std::map<const wc::ValType*, RecordReader> readers = {
        {world_types().note_block.get(), note_block_val},
        {world_types().fact.get(), fact_val},
        {world_types().file_meta.get(), file_meta_val},
    };
    return readers;
}

// ---- the steps variants ----

Val step_pairs_val(const Json& elements) {
    std::vector<Val> out;
    if (!elements.is_array()) return Val::list({});
    // The element ["k1",{"a":1}] gives the key `k1` and some of the text {"a":1}. An element that
    // is not a pair still gives an entry, with an empty key or no result, so the list is as long
    // as the reply.
    for (const Json& e : elements) {
        std::string key = e.is_array() && !e.empty() && e[0].is_string() ? e[0].get<std::string>() : "";
        // A null result becomes none and not the text `null`. The `size` test keeps `e[1]` from
        // being read in an array of one element.
        Val result = e.is_array() && e.size() >= 2 && !e[1].is_null()
                         ? Val::some(Val::string(json::write(e[1])))
                         : Val::none();
        out.push_back(Val::tuple({Val::string(std::move(key)), std::move(result)}));
    }
    return Val::list(std::move(out));
}

// The presence of `done` decides, not its value: {"done":null} gives `done` with the text `null`,
// while an empty object, or a reply that is not an object, gives `compute`.
Val step_result_val(const Json& j) {
    if (const Json* done = j.is_object() ? json::member(j, "done") : nullptr)
        return Val::variant(0, Val::string(json::write(*done)));
    return Val::variant(1);
}

// Here `done` must also be an array, or the reply counts as `compute`. {"done":[["a",1]]} gives
// `done` with `a` and the text `1`; {"compute":["b"]} gives `compute` with `b`; a reply with
// neither gives `compute` with an empty list.
Val step_each_result_val(const Json& j) {
    const Json* done = j.is_object() ? json::member(j, "done") : nullptr;
    if (done && done->is_array()) return Val::variant(0, step_pairs_val(*done));
    const Json* compute = j.is_object() ? json::member(j, "compute") : nullptr;
    return Val::variant(1, compute ? string_list(*compute) : Val::list({}));
}

// ---- ai.available ----

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAiCapabilities = {{
    {"write", "write"},
    {"decide", "decide"},
    {"embed", "embed"},
    {"transcribe", "transcribe"},
    {"see", "see"},
    {"find-personal", "findPersonal"},
}};

// Lists the capabilities of the table above in its order, whatever the reply holds, so the plugin
// finds each name. Without the grant each one is marked `no-ai`, and `j` may be null, which then
// gives false for `claude` and none for `decider`.
Val ai_availability_val(const Json& j, bool granted) {
    std::vector<Val> capabilities;
    const Json* why = j.is_object() ? json::member(j, "why") : nullptr;
    for (auto [name, key] : kAiCapabilities) {
        Val route = Val::none();
        Val missing = Val::none();
        if (!granted) {
            missing =
                Val::some(Val::record({Val::string("no-ai"), Val::string("Its grant has no AI (asks.ai).")}));
        } else {
            // The route stands under the capability's own key and the reason for its absence under
            // the same key inside `why`. With a route at `embed` and a reason at `why.see`, the
            // first gets a route, the second a `missing`, and the other four get neither.
            if (const Json* r = j.is_object() ? json::member(j, key) : nullptr; r && r->is_object())
                route = Val::some(Val::record(
                    {string_val(*r, "provider"), string_val(*r, "model"), string_val(*r, "privacy")}));
            if (const Json* m = why && why->is_object() ? json::member(*why, key) : nullptr;
                m && m->is_object())
                missing = Val::some(Val::record({string_val(*m, "code"), string_val(*m, "reason")}));
        }
        capabilities.push_back(Val::record({Val::string(std::string(name)), route, missing}));
    }
    const Json* claude = j.is_object() ? json::member(j, "claude") : nullptr;
    // Only a JSON true counts; a string or a number gives false. The three values follow the field
    // order of `WorldTypes::ai_availability`.
    return Val::record({Val::bool_(claude && claude->is_boolean() && claude->get<bool>()),
                        j.is_object() ? optional_string_val(j, "decider") : Val::none(),
                        Val::list(std::move(capabilities))});
}

// ---- registration ----

using HostResult = wasm::Result<std::vector<Val>>;

// The store's data must hold a `HostState` that is alive whenever a host function runs, since the
// pointer is followed on each call.
HostState& host_of(wc::Caller& caller) {
    return *caller.data_as<StoreData>().state;
}

wasm::Error trap_error(const Trap& trap) {
    return wasm::Error(trap.message);
}

// The number of the kind is the index of the variant case, so 0 reaches the plugin as
// `budget-reached` and 1 as `not-allowed`. The message is the payload in all four cases.
Val host_call_error_val(const HostCallError& e) {
    return Val::err(Val::variant(static_cast<std::uint32_t>(e.kind), Val::string(e.message)));
}

// A function whose failed host call traps the plugin's call; its reply is read as the function's result.
struct TrapFn {
    // The name sent to the parent. It is written out for each function because it can't be derived
    // from the WIT name: `write-begin` goes out as `writes.begin`.
    std::string call;
    std::function<Val(const Json&)> read;  // empty: the generic reading of the result type
};

// A function with a result<T, host-call-error>: refusals reach the plugin as the error value.
struct ResultFn {
    // As in `TrapFn`, this is the parent's name for the function, with the interface in front.
    std::string call;
    std::function<Val(const Json&)> read;  // of the ok value; empty: generic by T
};

// Adds functions to one interface of the world. The handlers it registers hold copies of their
// types and readers and don't refer to the registrar, which is gone once the `add_..._to_linker`
// function that opened it returns.
class Registrar {
  public:
    explicit Registrar(wc::LinkerInstance instance) : instance_(std::move(instance)) {}

    // For functions whose WIT type has no place for an error, so a refusal ends the plugin's call
    // just as the loss of the parent does. If `local_unless_granted` is given, `local` must be
    // given too: it makes the answer when the grant lacks that name, and the parent is not asked.
    wasm::Result<void> trap_fn(std::string_view name, wc::FuncType type, TrapFn fn,
                               std::optional<std::string> local_unless_granted = std::nullopt,
                               std::function<Val()> local = {}) {
        TypeRef result = type.results.empty() ? nullptr : type.results[0].type;
        // `type` is moved into the linker below, but the handler needs the parameter types on each
        // call to convert the arguments, so it keeps this copy.
        wc::FuncType ft = type;
        return instance_.func_new(
            name, std::move(type),
            [ft, result, fn, local_unless_granted, local](wc::Caller& caller,
                                                          std::vector<Val> args) -> HostResult {
                HostState& state = host_of(caller);
                // Tested on each call and not at registration, because the grant belongs to the
                // state of the calling store and the linker knows nothing of it.
                if (local_unless_granted && !state.grant.contains(*local_unless_granted))
                    return std::vector{local()};
                auto reply = call_host_or_trap(state, fn.call, args_to_json(args, ft));
                if (!reply) return std::unexpected(trap_error(reply.error()));
                // The engine expects as many values as the type has results, so the reply to a
                // function without a result is dropped.
                if (!result) return std::vector<Val>{};
                return std::vector{fn.read ? fn.read(*reply) : from_json(*reply, *result)};
            });
    }

    // The function's type must have a `result` as its first result, as `result_of` makes it. Of
    // the three outcomes a `Trap` ends the plugin's call, a `HostCallError` is returned as the
    // error value, and JSON is read as the ok value. So the plugin can handle a refusal here and
    // carry on.
    wasm::Result<void> result_fn(std::string_view name, wc::FuncType type, ResultFn fn) {
        TypeRef ok = type.results.at(0).type->ok;
        wc::FuncType ft = type;
        return instance_.func_new(
            name, std::move(type), [ft, ok, fn](wc::Caller& caller, std::vector<Val> args) -> HostResult {
                HostCallOutcome outcome = call_host(host_of(caller), fn.call, args_to_json(args, ft));
                if (auto* trap = std::get_if<Trap>(&outcome)) return std::unexpected(trap_error(*trap));
                if (auto* error = std::get_if<HostCallError>(&outcome))
                    return std::vector{host_call_error_val(*error)};
                const Json& value = std::get<Json>(outcome);
                // `result_of(nullptr)` leaves the ok side without a type; the value must then have
                // no payload, and what the parent replied is ignored.
                if (!ok) return std::vector{Val::ok()};
                return std::vector{Val::ok(fn.read ? fn.read(value) : from_json(value, *ok))};
            });
    }

    // For what the two helpers don't cover: resources, their methods, and `log`, which makes no
    // host call.
    wc::LinkerInstance& instance() { return instance_; }

  private:
    wc::LinkerInstance instance_;
};

// A null `result` gives a function without results, which is not the same as one whose result has
// an empty ok side; for that, pass `result_of(nullptr)`.
wc::FuncType fn(std::vector<wc::Field> params, TypeRef result = nullptr) {
    wc::FuncType out;
    out.params = std::move(params);
    if (result) out.results.push_back({"", std::move(result)});
    return out;
}

// Each such type shares the one `host_call_error` object, so the errors that `host_call_error_val`
// builds fit all of them.
TypeRef result_of(TypeRef ok) {
    return t::result(std::move(ok), world_types().host_call_error);
}

// Returns the failed result itself, so it can only be used in functions that return
// `wasm::Result<void>`. The commas in the braces of a call are no trouble for the macro as long as
// they stand inside the call's parentheses.
#define TRY(expr)                             \
    do {                                      \
        if (auto r_ = (expr); !r_) return r_; \
    } while (false)

// Takes the short interface name; `plugin_world_instance` turns it into the name the plugin
// imports. A name that the linker refuses stops the whole registration, as the callers pass the
// error on.
wasm::Result<Registrar> open(wc::Linker& linker, std::string_view interface) {
    auto instance = linker.instance(plugin_world_instance(interface));
    if (!instance) return std::unexpected(instance.error());
    return Registrar(std::move(*instance));
}

// These functions have no error in their types, so a failed call traps. An empty second member in
// the braces means that the reply is read by the result type alone.
wasm::Result<void> add_notes_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "notes");
    if (!r) return std::unexpected(r.error());
    auto s = t::string;
    TRY(r->trap_fn("block", fn({{"id", s()}}, t::option(w.note_block)), {"notes.block", {}}));
    TRY(r->trap_fn("children", fn({{"id", s()}}, t::list(s())), {"notes.children", {}}));
    TRY(r->trap_fn("facts", fn({{"entity", s()}, {"attribute", t::option(s())}}, t::list(w.fact)),
                   {"notes.facts", {}}));
    TRY(r->trap_fn("facts-pointing-at", fn({{"entity", s()}}, t::list(w.fact)),
                   {"notes.factsPointingAt", {}}));
    TRY(r->trap_fn("block-ids", fn({{"min-length", t::u32()}}, t::list(s())), {"notes.blockIds", {}}));
    TRY(r->trap_fn("own-block-ids", fn({}, t::list(s())), {"notes.ownBlockIds", {}}));
    // The elements are JSON text, so a string value arrives with its quotes and can be told from a
    // number.
    TRY(r->trap_fn("values", fn({{"attribute", s()}, {"limit", t::u32()}}, t::list(json_text())),
                   {"notes.values", {}}));
    TRY(r->trap_fn("entity-id", fn({{"scope", s()}, {"kind", s()}, {"key", s()}}, s()),
                   {"notes.entityId", {}}));
    // Read strictly instead of through `from_json`: a reply that is not the JSON value true means
    // false.
    TRY(r->trap_fn(
        "is-user-origin", fn({{"origin", s()}}, t::bool_()),
        {"notes.isUserOrigin", [](const Json& j) { return Val::bool_(j.is_boolean() && j.get<bool>()); }}));
    TRY(r->trap_fn("due-mention", fn({{"text", s()}, {"written-at", t::s64()}}, t::option(w.due_mention)),
                   {"notes.dueMention", {}}));
    // No result type, so the call only waits for the parent to answer and drops what it says.
    TRY(r->trap_fn("depend", fn({{"entity", s()}}), {"notes.depend", {}}));
    return {};
}

// Reads trap on failure, while `set` and `delete` hand the refusal to the plugin. A key for which
// the parent replies null is none to the plugin.
wasm::Result<void> add_store_to_linker(wc::Linker& linker) {
    auto r = open(linker, "store");
    if (!r) return std::unexpected(r.error());
    auto s = t::string;
    TRY(r->trap_fn("get", fn({{"key", s()}}, t::option(json_text())), {"store.get", {}}));
    TRY(r->result_fn("set", fn({{"key", s()}, {"value", json_text()}}, result_of(nullptr)),
                     {"store.set", {}}));
    TRY(r->result_fn("delete", fn({{"key", s()}}, result_of(nullptr)), {"store.delete", {}}));
    TRY(r->trap_fn("keys", fn({{"prefix", s()}}, t::list(s())), {"store.keys", {}}));
    return {};
}

// The functions that change something return refusals as values. `write-begin` and `write-end`
// trap instead, as their types have no error.
wasm::Result<void> add_writes_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "writes");
    if (!r) return std::unexpected(r.error());
    auto s = t::string;
    // As with `is-user-origin`, a reply that is not true counts as false.
    TRY(r->trap_fn(
        "write-begin", fn({{"key", s()}}, t::bool_()),
        {"writes.begin", [](const Json& j) { return Val::bool_(j.is_boolean() && j.get<bool>()); }}));
    TRY(r->trap_fn("write-end", fn({{"key", s()}}), {"writes.end", {}}));
    // With all options none the last argument is sent as an empty object. A `confidence` of some
    // of none is sent as null, so the parent can tell "not mentioned" from "explicitly nothing".
    TRY(r->result_fn(
        "set-value",
        fn({{"entity", s()}, {"attribute", s()}, {"value", json_text()}, {"options", w.set_value_options}},
           result_of(t::option(s()))),
        {"writes.setValue", {}}));
    // The list must be built from `w.fact_value` itself, since `record_to_json` recognises its
    // elements by that address when it leaves out the options that are none.
    TRY(r->result_fn(
        "set-values",
        fn({{"entity", s()}, {"attribute", s()}, {"values", t::list(w.fact_value)}}, result_of(t::list(s()))),
        {"writes.setValues", {}}));
    TRY(r->result_fn(
        "ensure-entity",
        fn({{"id", s()}, {"kind", s()}, {"label", s()}, {"found-in", t::option(s())}}, result_of(t::bool_())),
        {"writes.ensureEntity", {}}));
    TRY(r->result_fn("write-own-block",
                     fn({{"slot", s()}, {"under", s()}, {"text", s()}}, result_of(t::option(s()))),
                     {"writes.writeOwnBlock", {}}));
    TRY(r->result_fn("remove-own-block", fn({{"slot", s()}, {"under", s()}}, result_of(nullptr)),
                     {"writes.removeOwnBlock", {}}));
    return {};
}

// `begin` and `begin-each` return variants, which `from_json` can't fill, so they bring their own
// readers. `abort` has no error in its type and traps if the call fails.
wasm::Result<void> add_steps_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "steps");
    if (!r) return std::unexpected(r.error());
    auto s = t::string;
    TRY(r->result_fn("begin", fn({{"name", s()}}, result_of(w.step_result)),
                     {"steps.begin", step_result_val}));
    TRY(r->result_fn("finish", fn({{"name", s()}, {"output", json_text()}}, result_of(nullptr)),
                     {"steps.finish", {}}));
    TRY(r->result_fn("begin-each", fn({{"name", s()}, {"keys", t::list(s())}}, result_of(w.step_each_result)),
                     {"steps.beginEach", step_each_result_val}));
    // `step_pairs` holds optional plain strings, so the generic reading would turn a result that
    // is an object or a number into none. `step_pairs_val` writes it out as JSON text instead.
    TRY(r->result_fn(
        "finish-each",
        fn({{"name", s()}, {"outputs", t::list(t::tuple({s(), json_text()}))}}, result_of(w.step_pairs)),
        {"steps.finishEach", step_pairs_val}));
    TRY(r->trap_fn("abort", fn({{"name", s()}, {"reason", s()}}), {"steps.abort", {}}));
    return {};
}

wasm::Result<void> add_ai_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "ai");
    if (!r) return std::unexpected(r.error());
    // A plugin without the `ai` grant can still ask: it gets the full list with `no-ai` for each
    // capability, and no call goes to the parent. The other functions have no such local answer.
    TRY(r->trap_fn("available", fn({}, w.ai_availability),
                   {"ai.available", [](const Json& j) { return ai_availability_val(j, true); }}, "ai",
                   [] { return ai_availability_val(nullptr, false); }));
    TRY(r->result_fn("structured", fn({{"request", w.ai_structured_request}}, result_of(json_text())),
                     {"ai.structured", {}}));
    TRY(r->result_fn("decide", fn({{"request", w.ai_decide_request}}, result_of(json_text())),
                     {"ai.decide", {}}));
    TRY(r->result_fn("embed", fn({{"request", w.ai_embed_request}}, result_of(t::list(t::list(t::f32())))),
                     {"ai.embed", {}}));
    TRY(r->result_fn("transcribe", fn({{"request", w.ai_transcribe_request}}, result_of(w.transcription)),
                     {"ai.transcribe", {}}));
    TRY(r->result_fn(
        "find-personal", fn({{"request", w.ai_find_personal_request}}, result_of(t::list(w.personal_span))),
        {"ai.findPersonal", [](const Json& j) {
             // The reply wraps the list in an object. If `spans` is missing, the null stands in
             // for it and the plugin gets an empty list, not an error.
             const Json* spans = j.is_object() ? json::member(j, "spans") : nullptr;
             return from_json(spans ? *spans : null_json(), *t::list(world_types().personal_span));
         }}));
    return {};
}

// Handled by `LogHost` in this process and not through `call_host`, so there is no reply to read
// and no refusal to report.
wasm::Result<void> add_log_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "log");
    if (!r) return std::unexpected(r.error());
    return r->instance().func_new("log", fn({{"level", w.log_level}, {"message", t::string()}}),
                                  [](wc::Caller& caller, std::vector<Val> args) -> HostResult {
                                      // The mask keeps the index within 0 to 3, one number for
                                      // each label of `log_level`. `LogLevel` must number its
                                      // values in the order debug, info, warn, error.
                                      LogHost::log(host_of(caller),
                                                   static_cast<LogLevel>(args.at(0).disc & 3), args.at(1).s);
                                      return std::vector<Val>{};
                                  });
}

// A refused or failed request comes back as the error value, so the plugin can go on. In the
// response, header entries that are not a proper pair are left out, and the body is read as bytes.
wasm::Result<void> add_net_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "net");
    if (!r) return std::unexpected(r.error());
    return r->result_fn("fetch", fn({{"request", w.net_request}}, result_of(w.net_response)),
                        {"net.fetch", {}});
}

// Without the `files` grant `granted` answers with an empty list on the spot. `read` has no such
// shortcut: it goes through `call_host`, and a refusal is returned as the error value.
wasm::Result<void> add_files_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "files");
    if (!r) return std::unexpected(r.error());
    TRY(r->trap_fn("granted", fn({}, t::list(w.file_meta)), {"files.granted", {}}, "files",
                   [] { return Val::list({}); }));
    TRY(r->result_fn(
        "read",
        fn({{"id", t::string()}, {"offset", t::u64()}, {"length", t::u32()}}, result_of(t::list(t::u8()))),
        {"files.read", {}}));
    return {};
}

// The item is sent as one object. The `args` of an action are parsed, so the parent gets a value
// there, or null if there are none.
wasm::Result<void> add_suggest_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "suggest");
    if (!r) return std::unexpected(r.error());
    return r->result_fn("post", fn({{"item", w.suggestion}}, result_of(t::string())), {"suggest.post", {}});
}

// `details` is sent as a JSON value, and an `amount` or `currency` that is none as null.
wasm::Result<void> add_act_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "act");
    if (!r) return std::unexpected(r.error());
    return r->result_fn("request", fn({{"request", w.act_request}}, result_of(w.act_result)),
                        {"act.request", {}});
}

// ---- conversation and own-block-stream ----

wasm::Result<OwnBlockStream*> stream_of(wc::Caller& caller, const Val& handle) {
    // The handle carries the number that the constructor got from the table. One that the table
    // doesn't know gives an error, which traps the plugin's call. The pointer returned refers to
    // the record in the table and must not be used once the record is removed.
    auto record = caller.data_as<StoreData>().table.get(
        wc::Resource<OwnBlockStream>{static_cast<std::uint32_t>(handle.u)});
    if (!record) return std::unexpected(record.error());
    return *record;
}

// Sends a stream's host call whose answer is dropped; only the loss of the parent fails.
wasm::Result<void> send_dropping_answer(HostState& state, std::string_view call, Json args) {
    HostCallOutcome outcome = call_host(state, call, std::move(args));
    // A refusal is swallowed as well: `append` and `cancel` have no result type that could carry
    // it, and the destructor has no caller to tell.
    if (auto* trap = std::get_if<Trap>(&outcome)) return std::unexpected(trap_error(*trap));
    return {};
}

// A stream lives in the store's table from the constructor to the destructor. An `id` of 0 means
// that the parent has no stream for it, so nothing is sent; `finished` means that `done` or
// `cancel` was called, so the destructor has nothing left to cancel.
wasm::Result<void> add_conversation_to_linker(wc::Linker& linker) {
    const auto& w = world_types();
    auto r = open(linker, "conversation");
    if (!r) return std::unexpected(r.error());
    // The resource and the `own` and `borrow` types below must all use this one id, or the handles
    // from the constructor would not fit the methods.
    wc::ResourceId stream_id = wc::fresh_resource("own-block-stream");
    // Runs when the plugin gives up its handle. The record is taken out of the table first, so the
    // slot is freed even if the message to the parent then fails.
    TRY(r->instance().resource(
        "own-block-stream", stream_id, [](wc::Caller& caller, std::uint32_t rep) -> wasm::Result<void> {
            auto& data = caller.data_as<StoreData>();
            auto record = data.table.remove(wc::Resource<OwnBlockStream>{rep});
            if (!record) return std::unexpected(record.error());
            // Only a stream that was started and then dropped without `done` or `cancel` is
            // cancelled here, so that the parent isn't left with one that nobody will end.
            if (record->id == 0 || record->finished) return {};
            Json args = Json::array({record->id});
            return send_dropping_answer(*data.state, "conversation.streamCancel", std::move(args));
        }));
    auto s = t::string;
    TRY(r->trap_fn("thread",
                   fn({{"block", s()}, {"siblings", t::bool_()}, {"limit", t::option(t::u32())}},
                      t::list(w.thread_turn)),
                   {"conversation.thread", {}}, "conversation", [] { return Val::list({}); }));
    TRY(r->trap_fn("addressed-to", fn({{"block", s()}}, t::option(w.addressee)),
                   {"conversation.addressedTo", {}}, "conversation", [] { return Val::none(); }));
    // A constructor returns a handle and has no place for an error, so a refused start still gives
    // a stream, with `id` 0. The plugin learns of it from `done`. Only a trap or a full table
    // fails the call.
    TRY(r->instance().func_new(
        "[constructor]own-block-stream", fn({{"slot", s()}, {"under", s()}}, t::own(stream_id)),
        [](wc::Caller& caller, std::vector<Val> args) -> HostResult {
            auto& data = caller.data_as<StoreData>();
            HostCallOutcome outcome =
                call_host(*data.state, "conversation.streamStart", Json::array({args.at(0).s, args.at(1).s}));
            if (auto* trap = std::get_if<Trap>(&outcome)) return std::unexpected(trap_error(*trap));
            OwnBlockStream stream;
            // A refusal leaves the default `id`, and a reply that is not an unsigned number gives
            // 0.
            if (auto* value = std::get_if<Json>(&outcome)) stream.id = json::as_u64(*value).value_or(0);
            auto pushed = data.table.push(stream);
            if (!pushed) return std::unexpected(pushed.error());
            return std::vector{Val::own(pushed->rep)};
        }));
    TRY(r->instance().func_new(
        "[method]own-block-stream.append", fn({{"self", t::borrow(stream_id)}, {"text", s()}}),
        [](wc::Caller& caller, std::vector<Val> args) -> HostResult {
            auto stream = stream_of(caller, args.at(0));
            if (!stream) return std::unexpected(stream.error());
            // Text for a stream that was not started is dropped without a word, so the plugin can
            // write its blocks the same way whether or not it was allowed to.
            if ((*stream)->id == 0) return std::vector<Val>{};
            auto sent = send_dropping_answer(host_of(caller), "conversation.streamAppend",
                                             Json::array({(*stream)->id, args.at(1).s}));
            if (!sent) return std::unexpected(sent.error());
            return std::vector<Val>{};
        }));
    // Marks the stream finished before the call to the parent, so the destructor sends no cancel
    // afterwards, even if this call is refused or traps.
    TRY(r->instance().func_new(
        "[method]own-block-stream.done", fn({{"self", t::borrow(stream_id)}}, result_of(t::option(s()))),
        [](wc::Caller& caller, std::vector<Val> args) -> HostResult {
            auto stream = stream_of(caller, args.at(0));
            if (!stream) return std::unexpected(stream.error());
            (*stream)->finished = true;
            if ((*stream)->id == 0) {
                return std::vector{host_call_error_val(
                    {HostCallError::Case::NotAllowed, "its grant doesn't let it write a block there"})};
            }
            HostCallOutcome outcome =
                call_host(host_of(caller), "conversation.streamDone", Json::array({(*stream)->id}));
            if (auto* trap = std::get_if<Trap>(&outcome)) return std::unexpected(trap_error(*trap));
            if (auto* error = std::get_if<HostCallError>(&outcome))
                return std::vector{host_call_error_val(*error)};
            // A null reply, or one that is not a string, is ok with none and not an error.
            return std::vector{Val::ok(from_json(std::get<Json>(outcome), *t::option(t::string())))};
        }));
    // Sets `finished` first, so that dropping the handle later doesn't send a second cancel.
    TRY(r->instance().func_new("[method]own-block-stream.cancel", fn({{"self", t::borrow(stream_id)}}),
                               [](wc::Caller& caller, std::vector<Val> args) -> HostResult {
                                   auto stream = stream_of(caller, args.at(0));
                                   if (!stream) return std::unexpected(stream.error());
                                   (*stream)->finished = true;
                                   if ((*stream)->id == 0) return std::vector<Val>{};
                                   auto sent =
                                       send_dropping_answer(host_of(caller), "conversation.streamCancel",
                                                            Json::array({(*stream)->id}));
                                   if (!sent) return std::unexpected(sent.error());
                                   return std::vector<Val>{};
                               }));
    return {};
}

// The manifest is parsed and sent as a JSON value, the source as a plain string.
wasm::Result<void> add_propose_to_linker(wc::Linker& linker) {
    auto r = open(linker, "propose");
    if (!r) return std::unexpected(r.error());
    return r->result_fn("plugin",
                        fn({{"manifest", json_text()}, {"source", t::string()}}, result_of(t::string())),
                        {"propose.plugin", {}});
}

}  // namespace

// Stops at the first interface that fails and returns its error; the linker may then be only
// partly filled and must not be used. WASI and the own-block streams share the one resource table
// in `StoreData`.
wasm::Result<void> add_world_to_linker(wc::Linker& linker) {
    TRY(wasm::wasi::add_to_linker(linker, [](wc::Caller& caller) {
        auto& data = caller.data_as<StoreData>();
        return wasm::wasi::WasiView{data.wasi.get(), &data.table};
    }));
    // Nothing is added to this instance, as the interface holds types and no functions; it is
    // opened so that the linker has it under its name.
    auto types = linker.instance(plugin_world_instance("types"));
    if (!types) return std::unexpected(types.error());
    TRY(add_notes_to_linker(linker));
    TRY(add_store_to_linker(linker));
    TRY(add_writes_to_linker(linker));
    TRY(add_steps_to_linker(linker));
    TRY(add_ai_to_linker(linker));
    TRY(add_log_to_linker(linker));
    TRY(add_net_to_linker(linker));
    TRY(add_files_to_linker(linker));
    TRY(add_suggest_to_linker(linker));
    TRY(add_act_to_linker(linker));
    TRY(add_conversation_to_linker(linker));
    TRY(add_propose_to_linker(linker));
    return {};
}

#undef TRY

namespace {

// Passes the time through unchanged but cuts sleeps into short pieces. No plugin code runs while
// the host sleeps, so the sleep itself has to ask whether the plugin should stop.
class BudgetClock final : public wasm::wasi::MonotonicClock {
  public:
    explicit BudgetClock(HostState& budget)
        : budget_(budget), system_(wasm::wasi::system_monotonic_clock()) {}
    std::uint64_t now() override { return system_->now(); }
    std::uint64_t resolution() override { return system_->resolution(); }
    wasm::Result<void> sleep_until(std::uint64_t instant) override {
        for (;;) {
            // Asked before the time is looked at, so a plugin that is to be stopped gets the error
            // even if its sleep is already over.
            if (check_epoch_deadline(budget_) == EpochDecision::Interrupt)
                return wasm::fail("the plugin was stopped while it slept");
            std::uint64_t t = system_->now();
            // Past this point `instant - t` can't wrap and `t + step` can't go beyond `instant`.
            // The step is at most 10,000,000 ns, or 10 ms: a sleep of 25 ms runs as about 10, 10
            // and 5 ms, with the budget checked before each piece.
            if (t >= instant) return {};
            // Wake at least as often as the epoch ticks, to see a cancel or the deadline.
            std::uint64_t step = std::min<std::uint64_t>(instant - t, 10'000'000);
            if (auto slept = system_->sleep_until(t + step); !slept) return slept;
        }
    }

  private:
    // Held by reference, so the state must outlive the WASI context that owns this clock.
    HostState& budget_;
    std::shared_ptr<wasm::wasi::MonotonicClock> system_;
};

}  // namespace

// The context keeps a reference to `budget` through its clock, so it must be destroyed before the
// `HostState` is.
wasm::Result<std::unique_ptr<wasm::wasi::WasiCtx>> build_wasi_ctx(HostState& budget) {
    wasm::wasi::SecureRandomSource source = [](std::span<std::uint8_t> out) -> wasm::Result<void> {
        // A failure is passed on as an error, so the plugin doesn't receive a buffer that was not
        // filled.
        auto filled = platform::random_fill(out.data(), out.size());
        if (!filled) return wasm::fail(filled.error());
        return {};
    };
    // The plugin's standard error goes to that of the runner. WASI gives it no network, so its
    // requests have to go through the `net` interface, where the host can refuse them.
    return wasm::wasi::WasiCtxBuilder(std::move(source))
        .inherit_stderr()
        .deny_network()
        .monotonic_clock(std::make_shared<BudgetClock>(budget))
        .build();
}

}  // namespace runner
