/*
 * Builds component value types, prints them, works out how they lie in linear memory and as core
 * values, and compares them. The builders in namespace t derive depth and size from the children,
 * so both are known without walking the tree. Layout and flattening first turn option, result and
 * enum into lists of cases and then treat them as variants. check_func compares signatures by
 * running check_type on each pair of types, which descends both trees in step and translates the
 * found resource numbers through a map. An atomic counter, shared by all threads, numbers the
 * resources.
 */
#include "wasm/component/types.h"

#include <algorithm>
#include <atomic>
#include <sstream>

namespace wasm::component {

namespace {

// Starts at 1, so that 0 is not handed out as a resource number.
std::atomic<uint64_t> g_next_resource{1};

uint32_t child_depth(const TypeRef& t) {
    return t ? t->depth : 0;
}

// Sizes add up without overflowing: anything past 2^40 is far beyond every limit.
uint64_t add_size(uint64_t a, const TypeRef& t) {
    // The clamp matters because a shared child counts once per use. A tuple that holds the same
    // tuple twice, repeated over 64 levels, doubles the size at each level and would run past 64
    // bits.
    return std::min<uint64_t>(a + (t ? t->size : 0), uint64_t(1) << 40);
}

std::shared_ptr<ValType> make(Kind k) {
    auto v = std::make_shared<ValType>();
    v->kind = k;
    return v;
}

// n counts the cases and the largest index is n - 1, so 256 cases still fit in one byte (0 to 255)
// while 257 need two.
uint32_t discriminant_size(size_t n) {
    if (n <= 0x100) return 1;
    if (n <= 0x10000) return 2;
    return 4;
}

// Reads t.cases only, so an option, result or enum has to go through as_cases first. Cases without
// a payload are passed over, and starting from 1 keeps the result usable as a divisor in align64.
uint32_t max_case_alignment(const ValType& t) {
    uint32_t a = 1;
    for (const auto& c : t.cases)
        if (c.type) a = std::max(a, alignment(*c.type));
    return a;
}

// Views of option and result as variants, so that layout and flattening share one path.
std::vector<Case> as_cases(const ValType& t) {
    // The position in the list is the discriminant, so the order matters: none is 0 and some is 1,
    // ok is 0 and error is 1. A result may lack either type, which shows up here as a null
    // payload.
    switch (t.kind) {
        case Kind::Variant:
            return t.cases;
        case Kind::Option:
            return {{"none", nullptr}, {"some", t.elems.at(0)}};
        case Kind::Result:
            return {{"ok", t.ok}, {"error", t.err}};
        case Kind::Enum: {
            std::vector<Case> cs;
            for (const auto& l : t.labels) cs.push_back({l, nullptr});
            return cs;
        }
        default:
            return {};
    }
}

// Finds one core type that can carry either of two payloads sharing a position in a variant. i32
// (0x7F) and f32 (0x7D) are equally wide and meet in i32; every other unequal pair goes to i64
// (0x7E), so f32 with f64 gives i64.
uint8_t join(uint8_t a, uint8_t b) {
    if (a == b) return a;
    if ((a == 0x7F && b == 0x7D) || (a == 0x7D && b == 0x7F)) return 0x7F;
    return 0x7E;
}

Error mismatch(const std::string& what) {
    return Error(what);
}

}  // namespace

ResourceId fresh_resource(std::string name) {
    return ResourceId{g_next_resource.fetch_add(1), std::move(name), 0};
}

// Draws from the same counter as fresh_resource, so a number taken here differs from the ids given
// out there, on whatever thread.
uint64_t fresh_resource_number() {
    return g_next_resource.fetch_add(1);
}

const char* to_string(Kind k) {
    switch (k) {
        case Kind::Bool:
            return "bool";
        case Kind::S8:
            return "s8";
        case Kind::U8:
            return "u8";
        case Kind::S16:
            return "s16";
        case Kind::U16:
            return "u16";
        case Kind::S32:
            return "s32";
        case Kind::U32:
            return "u32";
        case Kind::S64:
            return "s64";
        case Kind::U64:
            return "u64";
        case Kind::F32:
            return "f32";
        case Kind::F64:
            return "f64";
        case Kind::Char:
            return "char";
        case Kind::String:
            return "string";
        case Kind::List:
            return "list";
        case Kind::Record:
            return "record";
        case Kind::Tuple:
            return "tuple";
        case Kind::Variant:
            return "variant";
        case Kind::Enum:
            return "enum";
        case Kind::Flags:
            return "flags";
        case Kind::Option:
            return "option";
        case Kind::Result:
            return "result";
        case Kind::Own:
            return "own";
        case Kind::Borrow:
            return "borrow";
    }
    return "?";
}

namespace t {
TypeRef prim(Kind k) {
    return make(k);
}
TypeRef list(TypeRef elem) {
    auto v = make(Kind::List);
    // Depth and size are read before elem is moved into the list, since a moved-from pointer is
    // null and would count as no child. The other builders keep the same order.
    v->depth = 1 + child_depth(elem);
    v->size = add_size(1, elem);
    v->elems.push_back(std::move(elem));
    return v;
}
TypeRef record(std::vector<Field> fields) {
    auto v = make(Kind::Record);
    for (const auto& f : fields) {
        // Depth follows the deepest field alone, while size adds up over all of them. A field
        // without children gives 1 + its own depth.
        v->depth = std::max(v->depth, 1 + child_depth(f.type));
        v->size = add_size(v->size, f.type);
    }
    v->fields = std::move(fields);
    return v;
}
TypeRef tuple(std::vector<TypeRef> elems) {
    auto v = make(Kind::Tuple);
    for (const auto& e : elems) {
        v->depth = std::max(v->depth, 1 + child_depth(e));
        v->size = add_size(v->size, e);
    }
    v->elems = std::move(elems);
    return v;
}
TypeRef variant(std::vector<Case> cases) {
    auto v = make(Kind::Variant);
    for (const auto& c : cases) {
        v->depth = std::max(v->depth, 1 + child_depth(c.type));
        v->size = add_size(v->size, c.type);
    }
    v->cases = std::move(cases);
    return v;
}
TypeRef enum_(std::vector<std::string> labels) {
    auto v = make(Kind::Enum);
    v->labels = std::move(labels);
    return v;
}
TypeRef flags(std::vector<std::string> labels) {
    auto v = make(Kind::Flags);
    v->labels = std::move(labels);
    return v;
}
TypeRef option(TypeRef elem) {
    auto v = make(Kind::Option);
    v->depth = 1 + child_depth(elem);
    v->size = add_size(1, elem);
    v->elems.push_back(std::move(elem));
    return v;
}
// Either side may be null, as in result<_, string>, and then adds neither depth nor size. The
// calls to add_size are nested so that the sum is clamped after each side.
TypeRef result(TypeRef ok, TypeRef err) {
    auto v = make(Kind::Result);
    v->depth = 1 + std::max(child_depth(ok), child_depth(err));
    v->size = add_size(add_size(1, ok), err);
    v->ok = std::move(ok);
    v->err = std::move(err);
    return v;
}
TypeRef own(ResourceId r) {
    auto v = make(Kind::Own);
    v->resource = std::move(r);
    return v;
}
TypeRef borrow(ResourceId r) {
    auto v = make(Kind::Borrow);
    v->resource = std::move(r);
    return v;
}
}  // namespace t

std::string to_string(const ValType& t) {
    // Types can be wide; messages only need the start of one.
    static thread_local int budget = 0;
    bool outer = budget == 0;
    if (outer) budget = 40;
    if (--budget <= 0 && !outer) return "…";
    struct Reset {
        bool outer;
        ~Reset() {
            if (outer) budget = 0;
        }
    } reset{outer};
    std::ostringstream o;
    switch (t.kind) {
        case Kind::List:
            o << "list<" << to_string(*t.elems.at(0)) << ">";
            break;
        case Kind::Option:
            o << "option<" << to_string(*t.elems.at(0)) << ">";
            break;
        case Kind::Result:
            o << "result<" << (t.ok ? to_string(*t.ok) : "_") << ", " << (t.err ? to_string(*t.err) : "_")
              << ">";
            break;
        case Kind::Tuple: {
            o << "tuple<";
            for (size_t i = 0; i < t.elems.size(); ++i) o << (i ? ", " : "") << to_string(*t.elems[i]);
            o << ">";
            break;
        }
        case Kind::Record: {
            o << "record { ";
            for (size_t i = 0; i < t.fields.size(); ++i)
                o << (i ? ", " : "") << t.fields[i].name << ": " << to_string(*t.fields[i].type);
            o << " }";
            break;
        }
        case Kind::Variant: {
            o << "variant { ";
            for (size_t i = 0; i < t.cases.size(); ++i) {
                o << (i ? ", " : "") << t.cases[i].name;
                if (t.cases[i].type) o << "(" << to_string(*t.cases[i].type) << ")";
            }
            o << " }";
            break;
        }
        case Kind::Enum:
        case Kind::Flags: {
            o << to_string(t.kind) << " { ";
            for (size_t i = 0; i < t.labels.size(); ++i) o << (i ? ", " : "") << t.labels[i];
            o << " }";
            break;
        }
        case Kind::Own:
            o << "own<" << t.resource.name << ">";
            break;
        case Kind::Borrow:
            o << "borrow<" << t.resource.name << ">";
            break;
        default:
            o << to_string(t.kind);
    }
    return o.str();
}

// A single result without a name prints bare, as in `-> u32`. Several results, or one that has a
// name, print as a list in parentheses, and no results means no arrow.
std::string to_string(const FuncType& f) {
    std::ostringstream o;
    o << (f.async ? "async func(" : "func(");
    for (size_t i = 0; i < f.params.size(); ++i)
        o << (i ? ", " : "") << f.params[i].name << ": " << to_string(*f.params[i].type);
    o << ")";
    if (!f.results.empty()) {
        o << " -> ";
        if (f.results.size() == 1 && f.results[0].name.empty()) {
            o << to_string(*f.results[0].type);
        } else {
            o << "(";
            for (size_t i = 0; i < f.results.size(); ++i)
                o << (i ? ", " : "") << f.results[i].name << ": " << to_string(*f.results[i].type);
            o << ")";
        }
    }
    return o.str();
}

// The answer is 1, 2, 4 or 8, as it is built only by taking the largest of such values. An empty
// record or tuple aligns to 1.
uint32_t alignment(const ValType& t) {
    switch (t.kind) {
        case Kind::Bool:
        case Kind::S8:
        case Kind::U8:
            return 1;
        case Kind::S16:
        case Kind::U16:
            return 2;
        case Kind::S32:
        case Kind::U32:
        case Kind::F32:
        case Kind::Char:
            return 4;
        case Kind::S64:
        case Kind::U64:
        case Kind::F64:
            return 8;
        // Stored as a pointer and a length of 32 bits each, hence alignment 4 with a size of 8 in
        // elem_size64. The element type of a list has no influence.
        case Kind::String:
        case Kind::List:
            return 4;
        case Kind::Own:
        case Kind::Borrow:
            return 4;
        case Kind::Record: {
            uint32_t a = 1;
            for (const auto& f : t.fields) a = std::max(a, alignment(*f.type));
            return a;
        }
        case Kind::Tuple: {
            uint32_t a = 1;
            for (const auto& e : t.elems) a = std::max(a, alignment(*e));
            return a;
        }
        case Kind::Flags:
            // One bit per label in the smallest unit of 1, 2 or 4 bytes, so 9 labels take 2.
            // elem_size64 repeats this choice, and the two have to change together.
            return t.labels.size() <= 8 ? 1 : t.labels.size() <= 16 ? 2 : 4;
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            // A temporary type that holds just the cases lets option, result and enum be measured
            // as variants. option<u64> has a discriminant of 1 byte and a payload aligned to 8, so
            // the whole aligns to 8.
            ValType v;
            v.cases = as_cases(t);
            return std::max(discriminant_size(v.cases.size()), max_case_alignment(v));
        }
    }
    return 1;
}

namespace {
// Rounds v up to a multiple of a: 9 with a = 4 gives 12 / 4 * 4 = 12, and 8 stays 8. a must not be
// zero, which holds for the results of alignment.
uint64_t align64(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}
}  // namespace

uint64_t elem_size64(const ValType& t) {
    switch (t.kind) {
        case Kind::Bool:
        case Kind::S8:
        case Kind::U8:
            return 1;
        case Kind::S16:
        case Kind::U16:
            return 2;
        case Kind::S32:
        case Kind::U32:
        case Kind::F32:
        case Kind::Char:
            return 4;
        case Kind::S64:
        case Kind::U64:
        case Kind::F64:
            return 8;
        case Kind::String:
        case Kind::List:
            return 8;
        case Kind::Own:
        case Kind::Borrow:
            return 4;
        case Kind::Record:
        case Kind::Tuple: {
            uint64_t s = 0;
            uint32_t a = 1;
            // Puts each field at the next offset that suits its alignment. For a record of u8,
            // u32, u8 the first ends at 1, the second runs from 4 to 8, the third ends at 9, and
            // the final rounding to 4 gives 12.
            auto add = [&](const ValType& ft) {
                s = align64(s, alignment(ft));
                s += elem_size64(ft);
                a = std::max(a, alignment(ft));
            };
            if (t.kind == Kind::Record)
                for (const auto& f : t.fields) add(*f.type);
            else
                for (const auto& e : t.elems) add(*e);
            // The padding at the end keeps each element aligned when several are stored one after
            // another in a list.
            return align64(s, a);
        }
        case Kind::Flags:
            return t.labels.size() <= 8 ? 1 : t.labels.size() <= 16 ? 2 : 4;
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            ValType v;
            v.cases = as_cases(t);
            // All payloads start at one offset, the discriminant's size rounded up to the
            // strictest case alignment. For result<u8, u32> the discriminant takes 1 byte, the
            // payload starts at 4, the larger one takes 4, and the total is 8.
            uint64_t s = discriminant_size(v.cases.size());
            uint32_t ca = max_case_alignment(v);
            s = align64(s, ca);
            uint64_t cs = 0;
            for (const auto& c : v.cases)
                if (c.type) cs = std::max(cs, elem_size64(*c.type));
            s += cs;
            // The discriminant takes part in the last rounding too. With 300 cases it has 2 bytes,
            // and if the largest payload is a u8, 2 + 1 = 3 becomes 4.
            return align64(s, std::max(discriminant_size(v.cases.size()), ca));
        }
    }
    return 1;
}

// Exact only for sizes below 2^32; a type that may be larger has to be measured with elem_size64.
uint32_t elem_size(const ValType& t) {
    return static_cast<uint32_t>(elem_size64(t));
}

// Lists the core types a value is passed as. Records, tuples and variants are cut to cap entries,
// and a cut list looks just like a complete one of that length, so a caller testing against a
// limit has to pass a cap above it.
std::vector<uint8_t> flatten(const ValType& t, size_t cap) {
    switch (t.kind) {
        case Kind::S64:
        case Kind::U64:
            return {0x7E};
        case Kind::F32:
            return {0x7D};
        case Kind::F64:
            return {0x7C};
        case Kind::String:
        case Kind::List:
            return {0x7F, 0x7F};
        case Kind::Record: {
            std::vector<uint8_t> out;
            for (const auto& f : t.fields) {
                auto s = flatten(*f.type, cap);
                out.insert(out.end(), s.begin(), s.end());
                // Leaving early saves work on wide types. The last field can overshoot: with a cap
                // of 16, a string after 15 entries makes 17, which the resize below cuts back.
                if (out.size() >= cap) break;
            }
            if (out.size() > cap) out.resize(cap);
            return out;
        }
        case Kind::Tuple: {
            std::vector<uint8_t> out;
            for (const auto& e : t.elems) {
                auto s = flatten(*e, cap);
                out.insert(out.end(), s.begin(), s.end());
                if (out.size() >= cap) break;
            }
            if (out.size() > cap) out.resize(cap);
            return out;
        }
        case Kind::Variant:
        case Kind::Option:
        case Kind::Result:
        case Kind::Enum: {
            std::vector<uint8_t> flat;
            // Payloads overlay each other from position 0, and a longer one extends the list. For
            // variant { a(f32), b(string) } the f32 meets the string's pointer and joins to i32,
            // the length is appended, and with the discriminant in front the result is i32, i32,
            // i32.
            for (const auto& c : as_cases(t)) {
                if (!c.type) continue;
                auto s = flatten(*c.type, cap);
                for (size_t i = 0; i < s.size(); ++i) {
                    if (i < flat.size())
                        flat[i] = join(flat[i], s[i]);
                    else
                        flat.push_back(s[i]);
                }
            }
            // The discriminant travels as an i32 whatever its size in memory. It goes in before
            // the cut, so cap counts it as well.
            flat.insert(flat.begin(), 0x7F);
            if (flat.size() > cap) flat.resize(cap);
            return flat;
        }
        // Bool, integers of up to 32 bits, char, flags and handles each travel as one i32.
        default:
            return {0x7F};
    }
}

// Both sides must have the same structure, including the order and names of fields, cases and
// labels. Nothing is converted, so an enum does not pass for a variant without payloads. The first
// difference ends the walk, and on the way out tuples, records, variants and results add a context
// to the inner error, which gives the path to the mismatch.
Result<void> check_type(const ValType& expected, const ValType& found, const ResourceMap& resources) {
    auto kinds = [&]() {
        return mismatch(std::string("expected `") + to_string(expected.kind) + "`, found `" +
                        to_string(found.kind) + "`");
    };
    if (expected.kind != found.kind) return std::unexpected(kinds());
    switch (expected.kind) {
        case Kind::List:
        case Kind::Option:
            return check_type(*expected.elems.at(0), *found.elems.at(0), resources);
        case Kind::Tuple:
            if (expected.elems.size() != found.elems.size())
                return std::unexpected(mismatch("expected " + std::to_string(expected.elems.size()) +
                                                " types in the tuple, found " +
                                                std::to_string(found.elems.size())));
            for (size_t i = 0; i < expected.elems.size(); ++i) {
                auto r = check_type(*expected.elems[i], *found.elems[i], resources);
                if (!r)
                    return std::unexpected(
                        r.error().context("type mismatch in tuple element " + std::to_string(i)));
            }
            return {};
        case Kind::Record:
            if (expected.fields.size() != found.fields.size())
                return std::unexpected(mismatch("expected " + std::to_string(expected.fields.size()) +
                                                " fields in the record, found " +
                                                std::to_string(found.fields.size())));
            for (size_t i = 0; i < expected.fields.size(); ++i) {
                if (expected.fields[i].name != found.fields[i].name)
                    return std::unexpected(mismatch("expected record field named `" +
                                                    expected.fields[i].name + "`, found `" +
                                                    found.fields[i].name + "`"));
                auto r = check_type(*expected.fields[i].type, *found.fields[i].type, resources);
                if (!r)
                    return std::unexpected(
                        r.error().context("type mismatch in record field `" + expected.fields[i].name + "`"));
            }
            return {};
        case Kind::Variant:
            if (expected.cases.size() != found.cases.size())
                return std::unexpected(mismatch("expected " + std::to_string(expected.cases.size()) +
                                                " cases in the variant, found " +
                                                std::to_string(found.cases.size())));
            for (size_t i = 0; i < expected.cases.size(); ++i) {
                const auto& e = expected.cases[i];
                const auto& f = found.cases[i];
                if (e.name != f.name)
                    return std::unexpected(
                        mismatch("expected variant case named `" + e.name + "`, found `" + f.name + "`"));
                // The negations turn the pointers into booleans, so this asks whether just one
                // side has a payload. After it, testing e.type is enough to dereference f.type as
                // well; the result branch relies on the same check.
                if (!e.type != !f.type)
                    return std::unexpected(
                        mismatch("variant case `" + e.name + "`: expected " +
                                 (e.type ? "a payload of type `" + to_string(*e.type) + "`" : "no payload") +
                                 ", found " +
                                 (f.type ? "a payload of type `" + to_string(*f.type) + "`" : "no payload")));
                if (e.type) {
                    auto r = check_type(*e.type, *f.type, resources);
                    if (!r)
                        return std::unexpected(
                            r.error().context("type mismatch in variant case `" + e.name + "`"));
                }
            }
            return {};
        case Kind::Enum:
        case Kind::Flags:
            if (expected.labels != found.labels) {
                std::string e, f;
                for (const auto& l : expected.labels) e += (e.empty() ? "" : ", ") + l;
                for (const auto& l : found.labels) f += (f.empty() ? "" : ", ") + l;
                return std::unexpected(mismatch(std::string("expected ") + to_string(expected.kind) + " { " +
                                                e + " }, found " + to_string(found.kind) + " { " + f + " }"));
            }
            return {};
        case Kind::Result: {
            const TypeRef* pairs[2][2] = {{&expected.ok, &found.ok}, {&expected.err, &found.err}};
            const char* names[2] = {"ok", "error"};
            for (int i = 0; i < 2; ++i) {
                const TypeRef& e = *pairs[i][0];
                const TypeRef& f = *pairs[i][1];
                if (!e != !f)
                    return std::unexpected(mismatch(std::string("result ") + names[i] + ": expected " +
                                                    (e ? "`" + to_string(*e) + "`" : "no type") + ", found " +
                                                    (f ? "`" + to_string(*f) + "`" : "no type")));
                if (e) {
                    auto r = check_type(*e, *f, resources);
                    if (!r)
                        return std::unexpected(
                            r.error().context(std::string("type mismatch in result ") + names[i]));
                }
            }
            return {};
        }
        case Kind::Own:
        case Kind::Borrow: {
            // Only the found side is translated, and by a single step. A number without an entry
            // in the map is compared as it stands. The copy lets f be replaced without touching
            // the found type, and the message then names the translated resource.
            ResourceId f = found.resource;
            auto it = resources.find(f.id);
            if (it != resources.end()) f = it->second;
            if (!(f == expected.resource))
                return std::unexpected(mismatch("expected resource `" + expected.resource.name +
                                                "`, found resource `" + f.name + "`")
                                           .context("resource type mismatch"));
            return {};
        }
        default:
            return {};
    }
}

namespace {
// Pairs entries by position and compares only their types; names play no part here, unlike those
// of record fields in check_type.
Result<void> check_tuple(const std::vector<Field>& expected, const std::vector<Field>& found,
                         const ResourceMap& resources) {
    if (expected.size() != found.size())
        return std::unexpected(Error("expected " + std::to_string(expected.size()) + " types, found " +
                                     std::to_string(found.size())));
    for (size_t i = 0; i < expected.size(); ++i) {
        auto r = check_type(*expected[i].type, *found[i].type, resources);
        if (!r) return r;
    }
    return {};
}
}  // namespace

Result<void> check_func(const FuncType& expected, const FuncType& found, const ResourceMap& resources) {
    // Parameters come first, so when both lists differ the error speaks of the parameters.
    if (auto r = check_tuple(expected.params, found.params, resources); !r)
        return std::unexpected(r.error().context("type mismatch with parameters"));
    if (auto r = check_tuple(expected.results, found.results, resources); !r)
        return std::unexpected(r.error().context("type mismatch with results"));
    return {};
}

}  // namespace wasm::component
