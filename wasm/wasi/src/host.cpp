// Binds the WASI semantics of io.h and ctx.h to the component linker: the types of every function of the 27
// interfaces as their WIT gives them, and host functions that lift and lower `Val`s around the semantic calls.
#include "wasm/wasi/host.h"

#include <utility>

namespace wasm::wasi {

namespace {

using component::Caller;
using component::Field;
using component::FuncType;
using component::HostDestructor;
using component::HostFuncDef;
using component::HostFunction;
using component::HostResourceDef;
using component::Kind;
using component::Resource;
using component::ResourceId;
using component::ResourceTable;
using component::TypeRef;
using component::Val;
namespace t = component::t;

using Vals = std::vector<Val>;
using CallResult = Result<Vals>;

std::unexpected<Error> fail(std::string m) { return std::unexpected(Error(std::move(m))); }

// Records behind the resources that exist only so that the types line up: with no preopens and no network,
// none of them is ever created except `network`.
struct TerminalInput {};
struct TerminalOutput {};
struct Descriptor {};
struct DirectoryEntryStream {};
struct Network {};
struct ResolveAddressStream {};
struct TcpSocket {
    // Position in the address family enum of Types, 0 for ipv4 and 1 for ipv6, because the
    // address-family method passes it straight to Val::enum_.
    uint32_t family = 0;
};
struct UdpSocket {
    uint32_t family = 0;
};
struct IncomingDatagramStream {};
struct OutgoingDatagramStream {};

// Error codes used for refusals.
constexpr uint32_t kFsBadDescriptor = 3;     // wasi:filesystem/types.error-code.bad-descriptor
// These codes are zero-based positions in the enum lists built in Types. In net_error, `unknown`
// is 0 and `access-denied` is 1, and `permanent-resolver-failure` comes last at 20; in fs_error,
// `bad-descriptor` follows three other cases and so is 3. Adding or moving a case in either list
// means these constants must be changed with it.
constexpr uint32_t kNetAccessDenied = 1;     // wasi:sockets/network.error-code.access-denied
constexpr uint32_t kNetPermanentResolverFailure = 20;

// The identity of each resource type, requested anew for every Ids object. The interface that
// defines a resource and those that mention it in a signature must take the id from the same
// object: a pollable returned by the clocks has to be of the type that `poll` accepts. That is why
// wasi_interfaces makes one Ids and passes it around.
struct Ids {
    ResourceId error = component::fresh_resource("error");
    ResourceId pollable = component::fresh_resource("pollable");
    ResourceId input_stream = component::fresh_resource("input-stream");
    ResourceId output_stream = component::fresh_resource("output-stream");
    ResourceId terminal_input = component::fresh_resource("terminal-input");
    ResourceId terminal_output = component::fresh_resource("terminal-output");
    ResourceId descriptor = component::fresh_resource("descriptor");
    ResourceId directory_entry_stream = component::fresh_resource("directory-entry-stream");
    ResourceId network = component::fresh_resource("network");
    ResourceId resolve_address_stream = component::fresh_resource("resolve-address-stream");
    ResourceId tcp_socket = component::fresh_resource("tcp-socket");
    ResourceId udp_socket = component::fresh_resource("udp-socket");
    ResourceId incoming_datagram_stream = component::fresh_resource("incoming-datagram-stream");
    ResourceId outgoing_datagram_stream = component::fresh_resource("outgoing-datagram-stream");
};

// ---- value helpers ----

Val bytes_val(const std::vector<uint8_t>& b) {
    return Val::bytes(b);
}

std::vector<uint8_t> val_bytes(const Val& v) {
    return v.to_bytes();
}

// Wraps the single result of a host function; a function declared without a result returns an
// empty Vals instead. The vector is filled with push_back because an initializer list would copy
// the Val rather than move it.
Vals one(Val v) {
    Vals out;
    out.push_back(std::move(v));
    return out;
}

// Stores a value in the resource table and returns its rep, the number that Val::own then carries
// to the guest. T has to be the type that the resource's dropper and the get calls name, since
// those look the entry up as Resource<T>.
template <class T>
Result<uint32_t> push(ResourceTable& table, T value) {
    auto r = table.push(std::move(value));
    if (!r) return std::unexpected(r.error());
    return r->rep;
}

// Turns a handle argument back into a pointer to the host object in the table; the table keeps
// ownership. A failed lookup is returned as the call's own error, not as an error value that the
// guest could inspect, and the handlers pass it on in that form.
template <class T>
Result<T*> get(ResourceTable& table, const Val& handle) {
    auto r = table.get(Resource<T>{static_cast<uint32_t>(handle.u)});
    if (!r) return std::unexpected(r.error());
    return *r;
}

// Makes the destructor for a resource type, which removes the entry that push added. The accessor
// is captured by value because the closure is stored in the interface definition and runs long
// after the building function has returned; the table is looked up afresh at each drop.
template <class T>
HostDestructor dropper(WasiAccessor access) {
    return [access](Caller& c, uint32_t rep) -> Result<void> {
        auto r = access(c).table->remove(Resource<T>{rep});
        if (!r) return std::unexpected(r.error());
        return {};
    };
}

// `stream-error` as a value; a failure becomes a fresh `error` resource.
Result<Val> stream_error(ResourceTable& table, const StreamError& e) {
    // The numbers follow the case order in Types::stream_error: 0 is last-operation-failed, which
    // carries an owned error handle, and 1 is closed, which carries nothing. Testing for closed
    // first means that an ended stream adds no entry to the table.
    if (e.closed) return Val::variant(1);
    auto rep = push(table, e.failure);
    if (!rep) return std::unexpected(rep.error());
    return Val::variant(0, Val::own(*rep));
}

// Lowers a stream outcome that has a value. A stream failure becomes the err arm of the guest's
// result, so the guest can carry on, while a failure to store the error resource ends the call
// itself.
template <class T, class F>
CallResult stream_result(ResourceTable& table, const StreamResult<T>& r, F ok) {
    if (!r) {
        auto e = stream_error(table, r.error());
        if (!e) return std::unexpected(e.error());
        return one(Val::err(*e));
    }
    // The outer Val::ok builds the result arm; the inner ok is the converter passed by the caller,
    // such as bytes to a list or a count to a u64.
    return one(Val::ok(ok(*r)));
}

// The same lowering for operations that yield nothing. It is separate from stream_result because a
// StreamResult<void> has no value to dereference and convert.
CallResult stream_unit(ResourceTable& table, const StreamResult<void>& r) {
    if (!r) {
        auto e = stream_error(table, r.error());
        if (!e) return std::unexpected(e.error());
        return one(Val::err(*e));
    }
    return one(Val::ok());
}

// Stores the pollable and gives the guest ownership of it. The entry stays in the table until the
// guest's drop reaches the destructor that io_poll registers for pollables.
CallResult new_pollable(ResourceTable& table, Pollable p) {
    auto rep = push(table, p);
    if (!rep) return std::unexpected(rep.error());
    return one(Val::own(*rep));
}

// ---- interface builder ----

class Iface {
public:
    // Callers pass the bare interface name: "wasi:io/poll" is stored as "wasi:io/poll@" followed
    // by kWasiVersion, so the version is set in one place for all interfaces.
    explicit Iface(std::string name) { def_.name = std::move(name) + "@" + kWasiVersion; }
    void resource(std::string name, ResourceId id, HostDestructor d) {
        def_.resources.push_back(HostResourceDef{std::move(name), std::move(id), std::move(d)});
    }
    // Records a function's signature together with its handler. A null result type leaves
    // ft.results empty, and the handler must then return an empty Vals on success, as
    // pollable.block does; otherwise there is one unnamed result, which the handlers build with
    // one().
    void func(std::string name, std::vector<Field> params, TypeRef result, HostFunction call) {
        FuncType ft;
        ft.params = std::move(params);
        if (result) ft.results.push_back(Field{"", std::move(result)});
        def_.funcs.push_back(HostFuncDef{std::move(name), std::move(ft), std::move(call)});
    }
    // Moves the finished definition out, so it has to be the last call on the builder.
    InterfaceDef take() { return std::move(def_); }

private:
    InterfaceDef def_;
};

Field p(std::string name, TypeRef type) { return Field{std::move(name), std::move(type)}; }

// ---- shared types ----

struct Types {
    // The types are assigned in the body, so the order of statements counts: datetime must exist
    // before new_timestamp, descriptor_type before descriptor_stat, ipv4 and ipv6 before the
    // address types, and bytes before the datagrams. A type used too early would be taken while
    // still null, and null is also how a variant case without payload is written. The order of
    // cases, fields and flags is part of each type, because values are built by position.
    explicit Types(const Ids& ids) {
        stream_error = t::variant({{"last-operation-failed", t::own(ids.error)}, {"closed", nullptr}});
        bytes = t::list(t::u8());
        datetime = t::record({{"seconds", t::u64()}, {"nanoseconds", t::u32()}});
        fs_error = t::enum_({"access", "would-block", "already", "bad-descriptor", "busy", "deadlock", "quota",
                             "exist", "file-too-large", "illegal-byte-sequence", "in-progress", "interrupted",
                             "invalid", "io", "is-directory", "loop", "too-many-links", "message-size",
                             "name-too-long", "no-device", "no-entry", "no-lock", "insufficient-memory",
                             "insufficient-space", "not-directory", "not-empty", "not-recoverable", "unsupported",
                             "no-tty", "no-such-device", "overflow", "not-permitted", "pipe", "read-only",
                             "invalid-seek", "text-file-busy", "cross-device"});
        descriptor_type = t::enum_({"unknown", "block-device", "character-device", "directory", "fifo",
                                    "symbolic-link", "regular-file", "socket"});
        descriptor_flags = t::flags({"read", "write", "file-integrity-sync", "data-integrity-sync",
                                     "requested-write-sync", "mutate-directory"});
        path_flags = t::flags({"symlink-follow"});
        open_flags = t::flags({"create", "directory", "exclusive", "truncate"});
        new_timestamp = t::variant({{"no-change", nullptr}, {"now", nullptr}, {"timestamp", datetime}});
        descriptor_stat = t::record({{"type", descriptor_type},
                                     {"link-count", t::u64()},
                                     {"size", t::u64()},
                                     {"data-access-timestamp", t::option(datetime)},
                                     {"data-modification-timestamp", t::option(datetime)},
                                     {"status-change-timestamp", t::option(datetime)}});
        directory_entry = t::record({{"type", descriptor_type}, {"name", t::string()}});
        advice = t::enum_({"normal", "sequential", "random", "will-need", "dont-need", "no-reuse"});
        metadata_hash = t::record({{"lower", t::u64()}, {"upper", t::u64()}});
        net_error = t::enum_({"unknown", "access-denied", "not-supported", "invalid-argument", "out-of-memory",
                              "timeout", "concurrency-conflict", "not-in-progress", "would-block", "invalid-state",
                              "new-socket-limit", "address-not-bindable", "address-in-use", "remote-unreachable",
                              "connection-refused", "connection-reset", "connection-aborted",
                              "datagram-too-large", "name-unresolvable", "temporary-resolver-failure",
                              "permanent-resolver-failure"});
        family = t::enum_({"ipv4", "ipv6"});
        ipv4 = t::tuple({t::u8(), t::u8(), t::u8(), t::u8()});
        ipv6 = t::tuple({t::u16(), t::u16(), t::u16(), t::u16(), t::u16(), t::u16(), t::u16(), t::u16()});
        ip_address = t::variant({{"ipv4", ipv4}, {"ipv6", ipv6}});
        socket_address = t::variant(
            {{"ipv4", t::record({{"port", t::u16()}, {"address", ipv4}})},
             {"ipv6", t::record({{"port", t::u16()}, {"flow-info", t::u32()}, {"address", ipv6},
                                 {"scope-id", t::u32()}})}});
        shutdown_type = t::enum_({"receive", "send", "both"});
        incoming_datagram = t::record({{"data", bytes}, {"remote-address", socket_address}});
        outgoing_datagram = t::record({{"data", bytes}, {"remote-address", t::option(socket_address)}});
    }
    TypeRef stream_error, bytes, datetime;
    TypeRef fs_error, descriptor_type, descriptor_flags, path_flags, open_flags, new_timestamp, descriptor_stat,
        directory_entry, advice, metadata_hash;
    TypeRef net_error, family, ipv4, ipv6, ip_address, socket_address, shutdown_type, incoming_datagram,
        outgoing_datagram;
};

// ---- io ----

InterfaceDef io_error(const WasiAccessor& access, const Ids& ids) {
    // The `error` resources read here are the ones stream_error stores when a stream operation
    // fails. The guest receives the handle inside last-operation-failed and can ask for the text
    // through to-debug-string.
    Iface i("wasi:io/error");
    i.resource("error", ids.error, dropper<IoError>(access));
    i.func("[method]error.to-debug-string", {p("self", t::borrow(ids.error))}, t::string(),
           [access](Caller& c, Vals args) -> CallResult {
               auto e = get<IoError>(*access(c).table, args[0]);
               if (!e) return std::unexpected(e.error());
               return one(Val::string((*e)->debug));
           });
    return i.take();
}

// Lets the guest test and wait on pollables. Readiness is judged against the context's monotonic
// clock, fetched at call time, so a clock set through the builder governs both these waits and the
// instants that the clock interface hands out.
InterfaceDef io_poll(const WasiAccessor& access, const Ids& ids) {
    Iface i("wasi:io/poll");
    i.resource("pollable", ids.pollable, dropper<Pollable>(access));
    i.func("[method]pollable.ready", {p("self", t::borrow(ids.pollable))}, t::bool_(),
           [access](Caller& c, Vals args) -> CallResult {
               auto v = access(c);
               auto pl = get<Pollable>(*v.table, args[0]);
               if (!pl) return std::unexpected(pl.error());
               return one(Val::bool_((*pl)->ready(*v.ctx->monotonic)));
           });
    i.func("[method]pollable.block", {p("self", t::borrow(ids.pollable))}, nullptr,
           [access](Caller& c, Vals args) -> CallResult {
               auto v = access(c);
               auto pl = get<Pollable>(*v.table, args[0]);
               if (!pl) return std::unexpected(pl.error());
               // A failed wait ends the call with an error, since the signature has no result
               // through which to report it.
               if (auto b = (*pl)->block(*v.ctx->monotonic); !b) return std::unexpected(b.error());
               return Vals{};
           });
    i.func("poll", {p("in", t::list(t::borrow(ids.pollable)))}, t::list(t::u32()),
           [access](Caller& c, Vals args) -> CallResult {
               auto v = access(c);
               // The pointers are collected in the order of the guest's list, with repeated
               // handles kept, because the u32 values returned are positions in that list. With
               // three pollables of which only the last is ready, the guest gets [2]. One handle
               // that cannot be found fails the whole call before any waiting starts.
               std::vector<const Pollable*> items;
               items.reserve(args[0].items.size());
               for (const auto& h : args[0].items) {
                   auto pl = get<Pollable>(*v.table, h);
                   if (!pl) return std::unexpected(pl.error());
                   items.push_back(*pl);
               }
               auto ready = poll(*v.ctx->monotonic, items);
               if (!ready) return std::unexpected(ready.error());
               Vals out;
               for (uint32_t r : *ready) out.push_back(Val::u32(r));
               return one(Val::list(std::move(out)));
           });
    return i.take();
}

// Binds the stream operations in two layers: in_op and out_op find the stream behind the first
// argument, and a small lambda for each function calls the operation and lowers its outcome. Two
// kinds of failure stay apart throughout: a StreamError becomes a value that the guest can read,
// while an Error ends the call.
InterfaceDef io_streams(const WasiAccessor& access, const Ids& ids, const Types& ty) {
    Iface i("wasi:io/streams");
    i.resource("input-stream", ids.input_stream, dropper<InputStream>(access));
    i.resource("output-stream", ids.output_stream, dropper<OutputStream>(access));
    auto in_self = p("self", t::borrow(ids.input_stream));
    auto out_self = p("self", t::borrow(ids.output_stream));
    // The three result shapes of the stream functions. They share one error type, which must match
    // what stream_error builds; r_unit has a null ok type, matching the Val::ok() without payload
    // in stream_unit.
    auto r_bytes = t::result(ty.bytes, ty.stream_error);
    auto r_u64 = t::result(t::u64(), ty.stream_error);
    auto r_unit = t::result(nullptr, ty.stream_error);
    auto to_bytes = [](const std::vector<uint8_t>& b) { return bytes_val(b); };
    auto to_u64 = [](uint64_t n) { return Val::u64(n); };

    // Input streams.
    auto in_op = [access](auto op) {
        // Wraps an operation into a full host function. op is copied into the handler, because the
        // handler outlives this function. The arguments are passed on whole, so a[0] is still the
        // stream itself and the first real parameter is a[1].
        return [access, op](Caller& c, Vals args) -> CallResult {
            auto v = access(c);
            auto s = get<InputStream>(*v.table, args[0]);
            if (!s) return std::unexpected(s.error());
            return op(v, **s, args);
        };
    };
    i.func("[method]input-stream.read", {in_self, p("len", t::u64())}, r_bytes,
           in_op([to_bytes](WasiView v, InputStream& s, Vals& a) {
               return stream_result(*v.table, s.read(a[1].u), to_bytes);
           }));
    i.func("[method]input-stream.blocking-read", {in_self, p("len", t::u64())}, r_bytes,
           in_op([to_bytes](WasiView v, InputStream& s, Vals& a) {
               auto r = s.blocking_read(*v.ctx->monotonic, a[1].u);
               // The outer Result reports a failed wait and ends the call; the inner StreamResult
               // goes to the guest as a value. The error is wrapped in CallResult explicitly
               // because this lambda declares no return type, and its two return statements must
               // deduce the same one.
               if (!r) return CallResult(std::unexpected(r.error()));
               return stream_result(*v.table, *r, to_bytes);
           }));
    i.func("[method]input-stream.skip", {in_self, p("len", t::u64())}, r_u64,
           in_op([to_u64](WasiView v, InputStream& s, Vals& a) {
               return stream_result(*v.table, s.skip(a[1].u), to_u64);
           }));
    // Skipping follows the same two layers as blocking-read, but the ok value is the count of
    // bytes passed over, so the data never has to be lowered into a list.
    i.func("[method]input-stream.blocking-skip", {in_self, p("len", t::u64())}, r_u64,
           in_op([to_u64](WasiView v, InputStream& s, Vals& a) {
               auto r = s.blocking_skip(*v.ctx->monotonic, a[1].u);
               if (!r) return CallResult(std::unexpected(r.error()));
               return stream_result(*v.table, *r, to_u64);
           }));
    // The pollable gets a table entry of its own, apart from the stream's, and the guest drops the
    // two handles separately.
    i.func("[method]input-stream.subscribe", {in_self}, t::own(ids.pollable),
           in_op([](WasiView v, InputStream& s, Vals&) { return new_pollable(*v.table, s.subscribe()); }));

    // Output streams.
    auto out_op = [access](auto op) {
        // Counterpart of in_op for output streams. The first argument is looked up as an
        // OutputStream, so these handlers must be registered with out_self as their first
        // parameter.
        return [access, op](Caller& c, Vals args) -> CallResult {
            auto v = access(c);
            auto s = get<OutputStream>(*v.table, args[0]);
            if (!s) return std::unexpected(s.error());
            return op(v, **s, args);
        };
    };
    // Writes whose precondition the guest broke come back as errors, which trap the guest.
    auto checked = [](WasiView v, const Result<StreamResult<void>>& r) -> CallResult {
        // The outer error is passed through untouched; an ordinary stream failure inside it still
        // goes through stream_unit and reaches the guest as a value.
        if (!r) return std::unexpected(r.error());
        return stream_unit(*v.table, *r);
    };
    // In WASI the count returned here is what the guest may write next without blocking. Asking is
    // an ordinary operation with no precondition, so it is lowered directly and not through
    // checked.
    i.func("[method]output-stream.check-write", {out_self}, r_u64,
           out_op([to_u64](WasiView v, OutputStream& s, Vals&) {
               return stream_result(*v.table, s.check_write(), to_u64);
           }));
    i.func("[method]output-stream.write", {out_self, p("contents", ty.bytes)}, r_unit,
           out_op([checked](WasiView v, OutputStream& s, Vals& a) {
               // The list argument is turned into a byte vector held in a local, which stays alive
               // for the whole of the write call.
               auto b = val_bytes(a[1]);
               return checked(v, s.write(b));
           }));
    // Unlike blocking-read, this operation is not handed the monotonic clock; among the output
    // operations here, blocking-splice is the one that receives it.
    i.func("[method]output-stream.blocking-write-and-flush", {out_self, p("contents", ty.bytes)}, r_unit,
           out_op([checked](WasiView v, OutputStream& s, Vals& a) {
               auto b = val_bytes(a[1]);
               return checked(v, s.blocking_write_and_flush(b));
           }));
    i.func("[method]output-stream.flush", {out_self}, r_unit,
           out_op([](WasiView v, OutputStream& s, Vals&) { return stream_unit(*v.table, s.flush()); }));
    i.func("[method]output-stream.blocking-flush", {out_self}, r_unit,
           out_op([](WasiView v, OutputStream& s, Vals&) { return stream_unit(*v.table, s.blocking_flush()); }));
    i.func("[method]output-stream.subscribe", {out_self}, t::own(ids.pollable),
           out_op([](WasiView v, OutputStream& s, Vals&) { return new_pollable(*v.table, s.subscribe()); }));
    // The length is forwarded as a number, so no buffer of zeroes is built at this level, however
    // large a length the guest passes.
    i.func("[method]output-stream.write-zeroes", {out_self, p("len", t::u64())}, r_unit,
           out_op([checked](WasiView v, OutputStream& s, Vals& a) { return checked(v, s.write_zeroes(a[1].u)); }));
    i.func("[method]output-stream.blocking-write-zeroes-and-flush", {out_self, p("len", t::u64())}, r_unit,
           out_op([checked](WasiView v, OutputStream& s, Vals& a) {
               return checked(v, s.blocking_write_zeroes_and_flush(a[1].u));
           }));
    // Two streams are involved: out_op resolves the destination from a[0], and the handler
    // resolves the source from a[1], which moves the length to a[2]. An unknown source handle ends
    // the call before any bytes move. The lambda states its return type, so the bare
    // std::unexpected values convert without the explicit wrapping used for the input streams.
    i.func("[method]output-stream.splice",
           {out_self, p("src", t::borrow(ids.input_stream)), p("len", t::u64())}, r_u64,
           out_op([to_u64](WasiView v, OutputStream& s, Vals& a) -> CallResult {
               auto src = get<InputStream>(*v.table, a[1]);
               if (!src) return std::unexpected(src.error());
               return stream_result(*v.table, s.splice(**src, a[2].u), to_u64);
           }));
    i.func("[method]output-stream.blocking-splice",
           {out_self, p("src", t::borrow(ids.input_stream)), p("len", t::u64())}, r_u64,
           out_op([to_u64](WasiView v, OutputStream& s, Vals& a) -> CallResult {
               auto src = get<InputStream>(*v.table, a[1]);
               if (!src) return std::unexpected(src.error());
               // The clock is needed for the wait. As with the blocking reads, a failure of the
               // wait itself ends the call, and a stream failure is lowered as a value.
               auto r = s.blocking_splice(*v.ctx->monotonic, **src, a[2].u);
               if (!r) return std::unexpected(r.error());
               return stream_result(*v.table, *r, to_u64);
           }));
    return i.take();
}

// ---- clocks ----

Val datetime_val(Datetime d) { return Val::record({Val::u64(d.seconds), Val::u32(d.nanoseconds)}); }

// Both functions return a record built by position, seconds first and nanoseconds second, as in
// Types::datetime. The clock is taken from the context at each call.
InterfaceDef clocks_wall(const WasiAccessor& access, const Types& ty) {
    Iface i("wasi:clocks/wall-clock");
    i.func("now", {}, ty.datetime,
           [access](Caller& c, Vals) -> CallResult { return one(datetime_val(access(c).ctx->wall->now())); });
    i.func("resolution", {}, ty.datetime, [access](Caller& c, Vals) -> CallResult {
        return one(datetime_val(access(c).ctx->wall->resolution()));
    });
    return i.take();
}

// Exposes the context's monotonic clock as plain nanosecond counts and makes timer pollables from
// it. Such a pollable holds an absolute instant, so it has to be waited on with the same clock,
// which io_poll does by reading it from the same context.
InterfaceDef clocks_monotonic(const WasiAccessor& access, const Ids& ids) {
    Iface i("wasi:clocks/monotonic-clock");
    i.func("now", {}, t::u64(),
           [access](Caller& c, Vals) -> CallResult { return one(Val::u64(access(c).ctx->monotonic->now())); });
    i.func("resolution", {}, t::u64(), [access](Caller& c, Vals) -> CallResult {
        return one(Val::u64(access(c).ctx->monotonic->resolution()));
    });
    // The argument is already an absolute reading of the monotonic clock and is used unchanged,
    // even if it has passed.
    i.func("subscribe-instant", {p("when", t::u64())}, t::own(ids.pollable),
           [access](Caller& c, Vals args) -> CallResult {
               return new_pollable(*access(c).table, Pollable::at(args[0].u));
           });
    i.func("subscribe-duration", {p("when", t::u64())}, t::own(ids.pollable),
           [access](Caller& c, Vals args) -> CallResult {
               auto v = access(c);
               uint64_t now = v.ctx->monotonic->now();
               uint64_t d = args[0].u;
               // Saturates instead of wrapping. With now at 100, a duration of 50 gives 150, while
               // a duration of UINT64_MAX exceeds UINT64_MAX - 100 and gives UINT64_MAX; a plain
               // addition would wrap to 99, an instant already in the past.
               uint64_t at = d > UINT64_MAX - now ? UINT64_MAX : now + d;
               return new_pollable(*v.table, Pollable::at(at));
           });
    return i.take();
}

// ---- filesystem ----

InterfaceDef fs_preopens(const Ids& ids) {
    // The answer is an empty list whatever the context holds, so the handler needs no accessor.
    // The signature still names the descriptor resource, whose definition is in fs_types and uses
    // the same id.
    Iface i("wasi:filesystem/preopens");
    i.func("get-directories", {}, t::list(t::tuple({t::own(ids.descriptor), t::string()})),
           [](Caller&, Vals) -> CallResult { return one(Val::list({})); });
    return i.take();
}

// Declares the complete set of file system signatures although nearly all the handlers are one
// shared refusal. The exact types still matter, because a guest's imports are matched against them
// when it is linked.
InterfaceDef fs_types(const WasiAccessor& access, const Ids& ids, const Types& ty) {
    Iface i("wasi:filesystem/types");
    i.resource("descriptor", ids.descriptor, dropper<Descriptor>(access));
    i.resource("directory-entry-stream", ids.directory_entry_stream, dropper<DirectoryEntryStream>(access));
    // No descriptor is ever handed out (there are no preopened directories), so every operation on one is
    // refused as a bad descriptor.
    auto refuse = [](Caller&, Vals) -> CallResult { return one(Val::err(Val::enum_(kFsBadDescriptor))); };
    auto self = p("self", t::borrow(ids.descriptor));
    auto err = ty.fs_error;
    // r and m capture by reference, which works because they are used only while this function
    // runs. What gets stored in the interface is refuse, which captures nothing. r(nullptr) means
    // a result whose ok arm has no payload.
    auto r = [&](TypeRef ok) { return t::result(std::move(ok), err); };
    auto m = [&](const std::string& name, std::vector<Field> params, TypeRef result) {
        // Puts the receiver in front of the listed parameters: m("set-size", {size}, ...)
        // registers "[method]descriptor.set-size" with the parameters self and size. Callers of m
        // therefore leave self out.
        params.insert(params.begin(), self);
        i.func("[method]descriptor." + name, std::move(params), std::move(result), refuse);
    };
    m("read-via-stream", {p("offset", t::u64())}, r(t::own(ids.input_stream)));
    m("write-via-stream", {p("offset", t::u64())}, r(t::own(ids.output_stream)));
    m("append-via-stream", {}, r(t::own(ids.output_stream)));
    m("advise", {p("offset", t::u64()), p("length", t::u64()), p("advice", ty.advice)}, r(nullptr));
    m("sync-data", {}, r(nullptr));
    m("get-flags", {}, r(ty.descriptor_flags));
    m("get-type", {}, r(ty.descriptor_type));
    m("set-size", {p("size", t::u64())}, r(nullptr));
    m("set-times", {p("data-access-timestamp", ty.new_timestamp), p("data-modification-timestamp", ty.new_timestamp)},
      r(nullptr));
    // The tuple pairs the data with a flag that in WASI marks the end of the file. Signatures like
    // this one describe the success case only; the refusal fills the err arm.
    m("read", {p("length", t::u64()), p("offset", t::u64())}, r(t::tuple({ty.bytes, t::bool_()})));
    m("write", {p("buffer", ty.bytes), p("offset", t::u64())}, r(t::u64()));
    m("read-directory", {}, r(t::own(ids.directory_entry_stream)));
    m("sync", {}, r(nullptr));
    m("create-directory-at", {p("path", t::string())}, r(nullptr));
    m("stat", {}, r(ty.descriptor_stat));
    m("stat-at", {p("path-flags", ty.path_flags), p("path", t::string())}, r(ty.descriptor_stat));
    m("set-times-at",
      {p("path-flags", ty.path_flags), p("path", t::string()), p("data-access-timestamp", ty.new_timestamp),
       p("data-modification-timestamp", ty.new_timestamp)},
      r(nullptr));
    // The target directory is a second borrowed descriptor, so this call names two handles. The
    // refusal looks at neither of them.
    m("link-at",
      {p("old-path-flags", ty.path_flags), p("old-path", t::string()), p("new-descriptor", t::borrow(ids.descriptor)),
       p("new-path", t::string())},
      r(nullptr));
    m("open-at",
      {p("path-flags", ty.path_flags), p("path", t::string()), p("open-flags", ty.open_flags),
       p("flags", ty.descriptor_flags)},
      r(t::own(ids.descriptor)));
    m("readlink-at", {p("path", t::string())}, r(t::string()));
    m("remove-directory-at", {p("path", t::string())}, r(nullptr));
    m("rename-at", {p("old-path", t::string()), p("new-descriptor", t::borrow(ids.descriptor)), p("new-path", t::string())},
      r(nullptr));
    m("symlink-at", {p("old-path", t::string()), p("new-path", t::string())}, r(nullptr));
    m("unlink-file-at", {p("path", t::string())}, r(nullptr));
    // Registered without m because it returns a plain bool. There is no err arm to carry the
    // refusal, so the handler answers false.
    i.func("[method]descriptor.is-same-object", {self, p("other", t::borrow(ids.descriptor))}, t::bool_(),
           [](Caller&, Vals) -> CallResult { return one(Val::bool_(false)); });
    m("metadata-hash", {}, r(ty.metadata_hash));
    m("metadata-hash-at", {p("path-flags", ty.path_flags), p("path", t::string())}, r(ty.metadata_hash));
    // The receiver here is a directory entry stream, so m, which adds a descriptor as self, does
    // not fit. The refusal can still be shared, because the result has the same error type.
    i.func("[method]directory-entry-stream.read-directory-entry",
           {p("self", t::borrow(ids.directory_entry_stream))}, r(t::option(ty.directory_entry)), refuse);
    // Errors of this host's streams never come from a file system.
    i.func("filesystem-error-code", {p("err", t::borrow(ids.error))}, t::option(err),
           [](Caller&, Vals) -> CallResult { return one(Val::none()); });
    return i.take();
}

// ---- random ----

InterfaceDef random_random(const WasiAccessor& access, const Types& ty) {
    // These signatures have no error arm. A request above the length limit, or a failure of the
    // secure source, therefore ends the call with an error, and the guest never receives short or
    // substitute data.
    Iface i("wasi:random/random");
    i.func("get-random-bytes", {p("len", t::u64())}, ty.bytes, [access](Caller& c, Vals args) -> CallResult {
        auto b = access(c).ctx->random_bytes(args[0].u);
        if (!b) return std::unexpected(b.error());
        return one(bytes_val(*b));
    });
    i.func("get-random-u64", {}, t::u64(), [access](Caller& c, Vals) -> CallResult {
        auto n = access(c).ctx->random_u64();
        if (!n) return std::unexpected(n.error());
        return one(Val::u64(*n));
    });
    return i.take();
}

// Draws on the context's seeded generator. Both functions advance the same state, so the numbers
// the guest sees depend on the order in which it mixes the calls.
InterfaceDef random_insecure(const WasiAccessor& access, const Types& ty) {
    Iface i("wasi:random/insecure");
    i.func("get-insecure-random-bytes", {p("len", t::u64())}, ty.bytes, [access](Caller& c, Vals args) -> CallResult {
        auto b = access(c).ctx->insecure_random_bytes(args[0].u);
        if (!b) return std::unexpected(b.error());
        return one(bytes_val(*b));
    });
    // Needs no error path: the generator only does arithmetic on its state, and one number is far
    // below any length limit worth checking.
    i.func("get-insecure-random-u64", {}, t::u64(), [access](Caller& c, Vals) -> CallResult {
        return one(Val::u64(access(c).ctx->insecure_random->next_u64()));
    });
    return i.take();
}

// Returns the pair that WasiCtxBuilder::build stored. Nothing is drawn here, so repeated calls
// give the same pair as long as the context is left unchanged.
InterfaceDef random_insecure_seed(const WasiAccessor& access) {
    Iface i("wasi:random/insecure-seed");
    i.func("insecure-seed", {}, t::tuple({t::u64(), t::u64()}), [access](Caller& c, Vals) -> CallResult {
        auto s = access(c).ctx->insecure_seed;
        return one(Val::tuple({Val::u64(s.first), Val::u64(s.second)}));
    });
    return i.take();
}

// ---- cli ----

InterfaceDef cli_exit() {
    Iface i("wasi:cli/exit");
    // Ending the guest is a trap that carries the status; the embedder sees it as the call's error.
    i.func("exit", {p("status", t::result(nullptr, nullptr))}, nullptr, [](Caller&, Vals args) -> CallResult {
        // The argument is a result without payloads, so only its discriminant counts: 0 is the ok
        // arm and reads as status 0, and the err arm reads as status 1.
        return fail(args[0].disc == 0 ? "guest exited with status 0" : "guest exited with status 1");
    });
    i.func("exit-with-code", {p("status-code", t::u8())}, nullptr, [](Caller&, Vals args) -> CallResult {
        // The mask keeps the status within the u8 that the signature declares, so a raw value of
        // 0x103 would be reported as 3. As in exit, the status travels in the text of the error.
        return fail("guest exited with status " + std::to_string(args[0].u & 0xff));
    });
    return i.take();
}

// Gives the guest its environment, arguments and starting directory as the context holds them. The
// lists are built again on each call, in the order the context's containers yield them.
InterfaceDef cli_environment(const WasiAccessor& access) {
    Iface i("wasi:cli/environment");
    i.func("get-environment", {}, t::list(t::tuple({t::string(), t::string()})),
           [access](Caller& c, Vals) -> CallResult {
               Vals out;
               for (const auto& [k, v] : access(c).ctx->env) out.push_back(Val::tuple({Val::string(k), Val::string(v)}));
               return one(Val::list(std::move(out)));
           });
    i.func("get-arguments", {}, t::list(t::string()), [access](Caller& c, Vals) -> CallResult {
        Vals out;
        for (const auto& a : access(c).ctx->args) out.push_back(Val::string(a));
        return one(Val::list(std::move(out)));
    });
    i.func("initial-cwd", {}, t::option(t::string()), [access](Caller& c, Vals) -> CallResult {
        const auto& cwd = access(c).ctx->initial_cwd;
        // An unset directory becomes none, which differs from some holding an empty string.
        return one(cwd ? Val::some(Val::string(*cwd)) : Val::none());
    });
    return i.take();
}

// Each call makes a new InputStream around the context's stdin_source and a new table entry for
// it. A guest that asks twice holds two handles, which it must drop separately, over one source.
// The input-stream resource itself is defined by io_streams, so only its id is used here.
InterfaceDef cli_stdin(const WasiAccessor& access, const Ids& ids) {
    Iface i("wasi:cli/stdin");
    i.func("get-stdin", {}, t::own(ids.input_stream), [access](Caller& c, Vals) -> CallResult {
        auto v = access(c);
        auto rep = push(*v.table, InputStream(v.ctx->stdin_source));
        if (!rep) return std::unexpected(rep.error());
        return one(Val::own(*rep));
    });
    return i.take();
}

// One builder serves both output interfaces. The err flag picks the interface name, the function
// name and, at call time, the sink; it is captured by value because the handler needs it after
// this function has returned. As with stdin, each call stores a new stream.
InterfaceDef cli_output(const WasiAccessor& access, const Ids& ids, bool err) {
    Iface i(err ? "wasi:cli/stderr" : "wasi:cli/stdout");
    i.func(err ? "get-stderr" : "get-stdout", {}, t::own(ids.output_stream),
           [access, err](Caller& c, Vals) -> CallResult {
               auto v = access(c);
               auto rep = push(*v.table, OutputStream(err ? v.ctx->stderr_sink : v.ctx->stdout_sink));
               if (!rep) return std::unexpected(rep.error());
               return one(Val::own(*rep));
           });
    return i.take();
}

// These two interfaces define a resource and no functions. They have to be there because the
// cli_terminal_get signatures mention the same resource types.
InterfaceDef cli_terminal_resource(const WasiAccessor& access, const Ids& ids, bool input) {
    Iface i(input ? "wasi:cli/terminal-input" : "wasi:cli/terminal-output");
    if (input)
        i.resource("terminal-input", ids.terminal_input, dropper<TerminalInput>(access));
    else
        i.resource("terminal-output", ids.terminal_output, dropper<TerminalOutput>(access));
    return i.take();
}

// None of the guest's standard streams is a terminal.
InterfaceDef cli_terminal_get(const std::string& which, ResourceId id) {
    // The suffix goes into both names: "stdin" gives "wasi:cli/terminal-stdin" with the function
    // get-terminal-stdin. The caller picks the matching id: terminal_input for stdin,
    // terminal_output for both stdout and stderr.
    Iface i("wasi:cli/terminal-" + which);
    i.func("get-terminal-" + which, {}, t::option(t::own(std::move(id))),
           [](Caller&, Vals) -> CallResult { return one(Val::none()); });
    return i.take();
}

// ---- sockets ----

CallResult net_refused(uint32_t code) { return one(Val::err(Val::enum_(code))); }

// The handler refuses without reading the address family. The refusal is a result value and not a
// trap, so a guest that can do without a network continues to run.
InterfaceDef sockets_tcp_create(const Types& ty, const Ids& ids) {
    Iface i("wasi:sockets/tcp-create-socket");
    i.func("create-tcp-socket", {p("address-family", ty.family)}, t::result(t::own(ids.tcp_socket), ty.net_error),
           [](Caller&, Vals) -> CallResult { return net_refused(kNetAccessDenied); });
    return i.take();
}

// Same shape as the TCP version, with the UDP socket as the type in the ok arm that is never
// filled.
InterfaceDef sockets_udp_create(const Types& ty, const Ids& ids) {
    Iface i("wasi:sockets/udp-create-socket");
    i.func("create-udp-socket", {p("address-family", ty.family)}, t::result(t::own(ids.udp_socket), ty.net_error),
           [](Caller&, Vals) -> CallResult { return net_refused(kNetAccessDenied); });
    return i.take();
}

InterfaceDef sockets_instance_network(const WasiAccessor& access, const Ids& ids) {
    Iface i("wasi:sockets/instance-network");
    // The network handle itself is harmless: every use of it is refused.
    i.func("instance-network", {}, t::own(ids.network), [access](Caller& c, Vals) -> CallResult {
        // The signature offers no error arm, so a real handle has to be stored and returned. The
        // entry is released through the destructor that sockets_network registers, which removes
        // it as a Network.
        auto rep = push(*access(c).table, Network{});
        if (!rep) return std::unexpected(rep.error());
        return one(Val::own(*rep));
    });
    return i.take();
}

// Defines just the resource type, whose handles come from instance-network and which the bind,
// connect and lookup signatures borrow.
InterfaceDef sockets_network(const WasiAccessor& access, const Ids& ids) {
    Iface i("wasi:sockets/network");
    i.resource("network", ids.network, dropper<Network>(access));
    return i.take();
}

// Name lookups are refused as a permanent resolver failure, a code that tells the guest not to
// expect a retry to help. No resolve-address-stream is handed out, but its methods are declared so
// that the interface is complete.
InterfaceDef sockets_ip_name_lookup(const WasiAccessor& access, const Ids& ids, const Types& ty) {
    Iface i("wasi:sockets/ip-name-lookup");
    i.resource("resolve-address-stream", ids.resolve_address_stream, dropper<ResolveAddressStream>(access));
    i.func("resolve-addresses", {p("network", t::borrow(ids.network)), p("name", t::string())},
           t::result(t::own(ids.resolve_address_stream), ty.net_error),
           [](Caller&, Vals) -> CallResult { return net_refused(kNetPermanentResolverFailure); });
    auto self = p("self", t::borrow(ids.resolve_address_stream));
    i.func("[method]resolve-address-stream.resolve-next-address", {self},
           t::result(t::option(ty.ip_address), ty.net_error),
           [](Caller&, Vals) -> CallResult { return net_refused(kNetPermanentResolverFailure); });
    // This signature cannot report a refusal, so it returns a pollable that is ready at once. A
    // guest waiting on it would wake and meet the refusal in resolve-next-address, and would not
    // hang.
    i.func("[method]resolve-address-stream.subscribe", {self}, t::own(ids.pollable),
           [access](Caller& c, Vals) -> CallResult { return new_pollable(*access(c).table, Pollable::ready_now()); });
    return i.take();
}

// Declares the TCP socket methods on the same plan as fs_types: m adds the receiver and the shared
// refusal, r adds the error arm, and functions whose signature has no error arm are registered by
// hand.
InterfaceDef sockets_tcp(const WasiAccessor& access, const Ids& ids, const Types& ty) {
    Iface i("wasi:sockets/tcp");
    i.resource("tcp-socket", ids.tcp_socket, dropper<TcpSocket>(access));
    // No TCP socket is ever created; every operation on one is refused.
    auto refuse = [](Caller&, Vals) -> CallResult { return net_refused(kNetAccessDenied); };
    auto self = p("self", t::borrow(ids.tcp_socket));
    auto r = [&](TypeRef ok) { return t::result(std::move(ok), ty.net_error); };
    auto m = [&](const std::string& name, std::vector<Field> params, TypeRef result) {
        params.insert(params.begin(), self);
        i.func("[method]tcp-socket." + name, std::move(params), std::move(result), refuse);
    };
    // Copied into both start-bind and start-connect. It comes second in the final list, since m
    // inserts self ahead of it.
    auto net = p("network", t::borrow(ids.network));
    m("start-bind", {net, p("local-address", ty.socket_address)}, r(nullptr));
    m("finish-bind", {}, r(nullptr));
    m("start-connect", {net, p("remote-address", ty.socket_address)}, r(nullptr));
    // On success this type would hand over both directions of the connection. They are the stream
    // resources of wasi:io, so the ids must be the ones io_streams defines.
    m("finish-connect", {}, r(t::tuple({t::own(ids.input_stream), t::own(ids.output_stream)})));
    m("start-listen", {}, r(nullptr));
    m("finish-listen", {}, r(nullptr));
    m("accept", {}, r(t::tuple({t::own(ids.tcp_socket), t::own(ids.input_stream), t::own(ids.output_stream)})));
    m("local-address", {}, r(ty.socket_address));
    m("remote-address", {}, r(ty.socket_address));
    // A plain bool leaves no room for a refusal, so the answer is a fixed false.
    i.func("[method]tcp-socket.is-listening", {self}, t::bool_(),
           [](Caller&, Vals) -> CallResult { return one(Val::bool_(false)); });
    // The one handler in this interface that looks at its socket. The result is a bare enum
    // without an error arm, so a handle that cannot be found ends the call.
    i.func("[method]tcp-socket.address-family", {self}, ty.family, [access](Caller& c, Vals args) -> CallResult {
        auto s = get<TcpSocket>(*access(c).table, args[0]);
        if (!s) return std::unexpected(s.error());
        return one(Val::enum_((*s)->family));
    });
    m("set-listen-backlog-size", {p("value", t::u64())}, r(nullptr));
    m("keep-alive-enabled", {}, r(t::bool_()));
    m("set-keep-alive-enabled", {p("value", t::bool_())}, r(nullptr));
    m("keep-alive-idle-time", {}, r(t::u64()));
    m("set-keep-alive-idle-time", {p("value", t::u64())}, r(nullptr));
    m("keep-alive-interval", {}, r(t::u64()));
    m("set-keep-alive-interval", {p("value", t::u64())}, r(nullptr));
    m("keep-alive-count", {}, r(t::u32()));
    m("set-keep-alive-count", {p("value", t::u32())}, r(nullptr));
    m("hop-limit", {}, r(t::u8()));
    m("set-hop-limit", {p("value", t::u8())}, r(nullptr));
    m("receive-buffer-size", {}, r(t::u64()));
    m("set-receive-buffer-size", {p("value", t::u64())}, r(nullptr));
    m("send-buffer-size", {}, r(t::u64()));
    m("set-send-buffer-size", {p("value", t::u64())}, r(nullptr));
    // Returns a pollable that is ready at once and does not look at the socket, so a guest that
    // waits before a finish call would go on to the refusal.
    i.func("[method]tcp-socket.subscribe", {self}, t::own(ids.pollable),
           [access](Caller& c, Vals) -> CallResult { return new_pollable(*access(c).table, Pollable::ready_now()); });
    m("shutdown", {p("shutdown-type", ty.shutdown_type)}, r(nullptr));
    return i.take();
}

// Declares three resources, the socket and its two datagram streams. The helper m covers the
// socket's methods; those of the streams take a different receiver and are registered one by one
// with the same refusal.
InterfaceDef sockets_udp(const WasiAccessor& access, const Ids& ids, const Types& ty) {
    Iface i("wasi:sockets/udp");
    i.resource("udp-socket", ids.udp_socket, dropper<UdpSocket>(access));
    i.resource("incoming-datagram-stream", ids.incoming_datagram_stream, dropper<IncomingDatagramStream>(access));
    i.resource("outgoing-datagram-stream", ids.outgoing_datagram_stream, dropper<OutgoingDatagramStream>(access));
    // No UDP socket is ever created; every operation on one is refused.
    auto refuse = [](Caller&, Vals) -> CallResult { return net_refused(kNetAccessDenied); };
    // Shared by the three subscribe functions below. It captures the accessor by value, since a
    // copy is stored with each function, whereas r and m capture by reference and serve only
    // during construction.
    auto ready = [access](Caller& c, Vals) -> CallResult {
        return new_pollable(*access(c).table, Pollable::ready_now());
    };
    auto r = [&](TypeRef ok) { return t::result(std::move(ok), ty.net_error); };
    auto self = p("self", t::borrow(ids.udp_socket));
    auto m = [&](const std::string& name, std::vector<Field> params, TypeRef result) {
        params.insert(params.begin(), self);
        i.func("[method]udp-socket." + name, std::move(params), std::move(result), refuse);
    };
    m("start-bind", {p("network", t::borrow(ids.network)), p("local-address", ty.socket_address)}, r(nullptr));
    m("finish-bind", {}, r(nullptr));
    // An optional remote address is itself one parameter, so the final list is self and
    // remote-address. The ok arm would yield the incoming and outgoing stream together.
    m("stream", {p("remote-address", t::option(ty.socket_address))},
      r(t::tuple({t::own(ids.incoming_datagram_stream), t::own(ids.outgoing_datagram_stream)})));
    m("local-address", {}, r(ty.socket_address));
    m("remote-address", {}, r(ty.socket_address));
    // As for TCP, this handler really looks the socket up, because its result type has no place
    // for an error.
    i.func("[method]udp-socket.address-family", {self}, ty.family, [access](Caller& c, Vals args) -> CallResult {
        auto s = get<UdpSocket>(*access(c).table, args[0]);
        if (!s) return std::unexpected(s.error());
        return one(Val::enum_((*s)->family));
    });
    m("unicast-hop-limit", {}, r(t::u8()));
    m("set-unicast-hop-limit", {p("value", t::u8())}, r(nullptr));
    m("receive-buffer-size", {}, r(t::u64()));
    m("set-receive-buffer-size", {p("value", t::u64())}, r(nullptr));
    m("send-buffer-size", {}, r(t::u64()));
    m("set-send-buffer-size", {p("value", t::u64())}, r(nullptr));
    i.func("[method]udp-socket.subscribe", {self}, t::own(ids.pollable), ready);
    auto in_self = p("self", t::borrow(ids.incoming_datagram_stream));
    auto out_self = p("self", t::borrow(ids.outgoing_datagram_stream));
    // refuse fits here although the receiver is a stream: it ignores its arguments, and the result
    // has the same network error arm as the socket methods.
    i.func("[method]incoming-datagram-stream.receive", {in_self, p("max-results", t::u64())},
           r(t::list(ty.incoming_datagram)), refuse);
    i.func("[method]incoming-datagram-stream.subscribe", {in_self}, t::own(ids.pollable), ready);
    i.func("[method]outgoing-datagram-stream.check-send", {out_self}, r(t::u64()), refuse);
    i.func("[method]outgoing-datagram-stream.send", {out_self, p("datagrams", t::list(ty.outgoing_datagram))},
           r(t::u64()), refuse);
    i.func("[method]outgoing-datagram-stream.subscribe", {out_self}, t::own(ids.pollable), ready);
    return i.take();
}

}  // namespace

// Builds the whole set from one Ids and one Types, which is what makes resource types agree across
// interfaces. The list is not ordered by dependency: fs_preopens mentions descriptors before
// fs_types defines them, which the shared ids make possible. Each call creates new identities, so
// interfaces from two separate calls should not be mixed. The accessor is copied into the handlers
// and must stay callable for as long as they can run.
std::vector<InterfaceDef> wasi_interfaces(WasiAccessor access) {
    Ids ids;
    Types ty(ids);
    std::vector<InterfaceDef> out;
    out.push_back(io_error(access, ids));
    out.push_back(io_poll(access, ids));
    out.push_back(io_streams(access, ids, ty));
    out.push_back(clocks_wall(access, ty));
    out.push_back(clocks_monotonic(access, ids));
    out.push_back(fs_preopens(ids));
    out.push_back(random_random(access, ty));
    out.push_back(random_insecure(access, ty));
    out.push_back(random_insecure_seed(access));
    out.push_back(cli_exit());
    out.push_back(cli_environment(access));
    out.push_back(cli_stdin(access, ids));
    // The flag means "is stderr": false gives stdout and true gives stderr. In the two
    // cli_terminal_resource calls below, a flag of true means input.
    out.push_back(cli_output(access, ids, false));
    out.push_back(cli_output(access, ids, true));
    out.push_back(cli_terminal_resource(access, ids, true));
    out.push_back(cli_terminal_resource(access, ids, false));
    out.push_back(cli_terminal_get("stdin", ids.terminal_input));
    out.push_back(cli_terminal_get("stdout", ids.terminal_output));
    out.push_back(cli_terminal_get("stderr", ids.terminal_output));
    out.push_back(sockets_tcp_create(ty, ids));
    out.push_back(sockets_instance_network(access, ids));
    out.push_back(sockets_network(access, ids));
    out.push_back(sockets_ip_name_lookup(access, ids, ty));
    out.push_back(fs_types(access, ids, ty));
    out.push_back(sockets_tcp(access, ids, ty));
    out.push_back(sockets_udp(access, ids, ty));
    out.push_back(sockets_udp_create(ty, ids));
    return out;
}

// Registers everything with the linker, taking each interface's resources before its functions.
// The first failure is returned at once, and what was registered up to then is not taken back
// here, so a linker that failed partway holds only some of the interfaces.
Result<void> add_to_linker(component::Linker& linker, WasiAccessor access) {
    // The temporary vector lives until the loop ends, which is why destructors, types and handlers
    // can be moved out of its elements through a non-const reference instead of being copied.
    for (auto& iface : wasi_interfaces(std::move(access))) {
        auto inst = linker.instance(iface.name);
        if (!inst) return std::unexpected(inst.error());
        for (auto& r : iface.resources)
            if (auto x = inst->resource(r.name, r.id, std::move(r.destructor)); !x) return x;
        for (auto& f : iface.funcs)
            if (auto x = inst->func_new(f.name, std::move(f.type), std::move(f.call)); !x) return x;
    }
    return {};
}

}  // namespace wasm::wasi
