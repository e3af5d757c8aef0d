/*
 * Puts an audio sink node with one input port and no output into a PipeWire graph, as a driver
 * that starts the cycles itself. The node's method table is wrapped by an "adapter" node, which is
 * exported over a core connection. Control calls store formats and latencies as copies, announce
 * the change to listeners and pass it to the owner through its events. The io area, the buffers
 * and the graph's callbacks reach the data loop through blocking invokes, so the real-time side
 * reads them without a lock. A cycle goes out through the callbacks' ready and comes back in
 * node_process, which gives the mix to the owner.
 */
#include "sources/driver_node.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <pipewire/impl.h>
#include <spa/node/node.h>
#include <spa/node/utils.h>
#include <spa/param/param.h>
#include <spa/pod/filter.h>
#include <spa/utils/hook.h>
#include <spa/utils/result.h>

namespace {

// More buffers than PipeWire's adapter ever gives a follower.
constexpr uint32_t kMaxBuffers = 64;

// Indexes into driver_node's two param lists; the last enumerator of each enum sizes its array, so
// a new param goes before it.
enum node_param_index : uint32_t { kNodePropInfo, kNodeProps, kNodeEnumFormat, kNodeFormat, kNodeParamCount };
enum port_param_index : uint32_t { kPortEnumFormat, kPortIo, kPortFormat, kPortBuffers, kPortLatency, kPortParamCount };

using pod_copy = std::vector<uint8_t>;

// The size counts the pod's 8-byte header and its body without trailing padding: an Id pod with a
// 4-byte body gives 12 bytes. The pod must not be null.
pod_copy copy_pod(const spa_pod* pod) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pod);
    return pod_copy(bytes, bytes + SPA_POD_SIZE(pod));
}

// The pointer goes into the vector's storage, so it holds only until that copy is replaced or
// cleared.
const spa_pod* as_pod(const pod_copy& copy) { return reinterpret_cast<const spa_pod*>(copy.data()); }

}  // namespace

// The adapter is given this object's address and the method table carries it too, so it must stay
// where it was allocated until driver_node_destroy.
struct driver_node {
    spa_node node{};  // what the adapter drives: this node's methods
    pw_context* context = nullptr;
    pw_loop* data_loop = nullptr;
    pw_properties* props = nullptr;
    pw_impl_node* impl = nullptr;  // the adapter's node around this one
    pw_proxy* proxy = nullptr;
    spa_hook proxy_listener{};
    driver_node_events events{};
    void* data = nullptr;
    bool closing = false;  // being destroyed: no more events
    // The state last told to the owner, so that repeated commands do not raise the event again.
    bool running = false;

    // Main loop: what the node and its port say of themselves.
    spa_hook_list hooks{};
    // Holds pointers to params and to the dict inside props; change_mask gathers what is still to
    // be announced.
    spa_node_info info{};
    spa_param_info params[kNodeParamCount]{};
    spa_port_info port_info{};
    spa_param_info port_params[kPortParamCount]{};
    spa_dict port_props{};
    pod_copy enum_format;
    pod_copy io_param;
    pod_copy format;                 // empty: none set
    std::vector<pod_copy> latency;   // the port's Latency params

    // Data loop only (set there through invokes).
    spa_callbacks rt_callbacks{};
    // Null until the port is given an io area; node_process then has nothing to read.
    spa_io_buffers* rt_io = nullptr;
    // Entries from rt_buffer_count on are null, because a new set overwrites the whole array.
    spa_buffer* rt_buffers[kMaxBuffers]{};
    uint32_t rt_buffer_count = 0;
};

namespace {

// ---- What the node and its port say of themselves -------------------------

// A param list changed: the readers see it by the serial bit that flips.
void flip_serials(spa_param_info* params, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // user counts the changes since the last announcement. The bit flips once however many
        // there were: two changes before one announcement must not flip it back to where it was.
        if (params[i].user == 0) continue;
        params[i].flags ^= SPA_PARAM_INFO_SERIAL;
        params[i].user = 0;
    }
}

// With full, everything is announced, as a new listener needs; otherwise only what was marked
// since the last time, and nothing when the mask is empty. The mask is cleared afterwards, so a
// second call in a row is silent.
void emit_node_info(driver_node& n, bool full) {
    const uint64_t mask = full ? SPA_NODE_CHANGE_MASK_FLAGS | SPA_NODE_CHANGE_MASK_PROPS | SPA_NODE_CHANGE_MASK_PARAMS
                               : n.info.change_mask;
    if (mask == 0) return;
    n.info.change_mask = mask;
    if (mask & SPA_NODE_CHANGE_MASK_PARAMS) flip_serials(n.params, kNodeParamCount);
    spa_node_emit_info(&n.hooks, &n.info);
    n.info.change_mask = 0;
}

void emit_port_info(driver_node& n, bool full) {
    const uint64_t mask = full ? SPA_PORT_CHANGE_MASK_FLAGS | SPA_PORT_CHANGE_MASK_PROPS | SPA_PORT_CHANGE_MASK_PARAMS
                               : n.port_info.change_mask;
    if (mask == 0) return;
    n.port_info.change_mask = mask;
    if (mask & SPA_PORT_CHANGE_MASK_PARAMS) flip_serials(n.port_params, kPortParamCount);
    spa_node_emit_port_info(&n.hooks, SPA_DIRECTION_INPUT, 0, &n.port_info);
    n.port_info.change_mask = 0;
}

// A param of the port's was set or replaced: readable from now on.
void port_param_changed(driver_node& n, uint32_t index) {
    n.port_params[index].flags |= SPA_PARAM_INFO_READ;
    n.port_params[index].user++;
    n.port_info.change_mask |= SPA_PORT_CHANGE_MASK_PARAMS;
}

// The node's own list carries Format too, so a format set on the port is marked here as well as in
// port_param_changed.
void node_param_changed(driver_node& n, uint32_t index) {
    n.params[index].flags |= SPA_PARAM_INFO_READ;
    n.params[index].user++;
    n.info.change_mask |= SPA_NODE_CHANGE_MASK_PARAMS;
}

// The params of one id, in order; nullptr past the last.
const spa_pod* param_at(const driver_node& n, uint32_t id, uint32_t index) {
    // Ids that are listed but have no content here, such as Props and Buffers, fall to the default
    // and enumerate as absent.
    switch (id) {
    case SPA_PARAM_EnumFormat:
        return index == 0 ? as_pod(n.enum_format) : nullptr;
    case SPA_PARAM_Format:
        return index == 0 && !n.format.empty() ? as_pod(n.format) : nullptr;
    case SPA_PARAM_IO:
        return index == 0 ? as_pod(n.io_param) : nullptr;
    case SPA_PARAM_Latency:
        return index < n.latency.size() ? as_pod(n.latency[index]) : nullptr;
    default:
        return nullptr;
    }
}

// Node and port share one list, as a stream's do: each param matching the
// filter is a result, from `start`, at most `count`.
int enum_params(void* object, int seq, uint32_t id, uint32_t start, uint32_t count, const spa_pod* filter) {
    // Results go to the listeners, not to the caller: with three Latency params, start 1 and count
    // 1, one result is emitted with index 1 and next 2, and the caller asks again from 2. The
    // return value tells only whether the id has any param, so a filter that matches none still
    // gives 0.
    auto& n = *static_cast<driver_node*>(object);
    if (count == 0) return -EINVAL;
    spa_result_node_params result{};
    result.id = id;
    bool found = false;
    uint32_t emitted = 0;
    for (uint32_t i = 0; const spa_pod* param = param_at(n, id, i); ++i) {
        // Set before the start check, so a start past the last param ends the enumeration with 0
        // and not with -ENOENT.
        found = true;
        result.index = i;
        result.next = i + 1;
        if (i < start) continue;
        // The filtered param is built in this stack buffer, so a listener that wants to keep the
        // result must copy it during the emit.
        uint8_t buffer[4096];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        if (spa_pod_filter(&builder, &result.param, param, filter) != 0) continue;
        spa_node_emit_result(&n.hooks, seq, 0, SPA_RESULT_TYPE_NODE_PARAMS, &result);
        if (++emitted == count) break;
    }
    return found ? 0 : -ENOENT;
}

// ---- Hand-overs to the data loop ------------------------------------------

struct buffer_list {
    // Travels by value as the invoke's payload, so the data loop needs nothing from the caller's
    // array.
    spa_buffer* buffers[kMaxBuffers];
    uint32_t count;
};

int set_rt_buffers(spa_loop*, bool, uint32_t, const void* payload, size_t, void* object) {
    auto& n = *static_cast<driver_node*>(object);
    const auto& list = *static_cast<const buffer_list*>(payload);
    // Copies all kMaxBuffers entries, not just count, which clears pointers left from a longer
    // earlier set.
    std::memcpy(n.rt_buffers, list.buffers, sizeof list.buffers);
    n.rt_buffer_count = list.count;
    return 0;
}

// The invoke blocks: on return the data loop has the new set and node_process no longer touches
// the old buffers. The count must be at most kMaxBuffers, which port_use_buffers checks; with a
// count of 0 the array may be null.
void set_buffers(driver_node& n, spa_buffer** buffers, uint32_t count) {
    buffer_list list{};
    for (uint32_t i = 0; i < count; ++i) list.buffers[i] = buffers[i];
    list.count = count;
    pw_loop_invoke(n.data_loop, set_rt_buffers, 0, &list, sizeof list, true, &n);
}

int set_rt_io(spa_loop*, bool, uint32_t, const void* payload, size_t, void* object) {
    // The payload is the pointer itself, so it is read through one more level than the io area it
    // names.
    static_cast<driver_node*>(object)->rt_io = *static_cast<spa_io_buffers* const*>(payload);
    return 0;
}

// The graph starts the node: the port waits for the first cycle's data, not
// for whatever its io held when it last stopped.
int reset_rt_io(spa_loop*, bool, uint32_t, const void*, size_t, void* object) {
    auto& n = *static_cast<driver_node*>(object);
    if (n.rt_io != nullptr) n.rt_io->status = SPA_STATUS_NEED_DATA;
    return 0;
}

int set_rt_callbacks(spa_loop*, bool, uint32_t, const void* payload, size_t, void* object) {
    static_cast<driver_node*>(object)->rt_callbacks = *static_cast<const spa_callbacks*>(payload);
    return 0;
}

// ---- The node's methods ----------------------------------------------------

int node_add_listener(void* object, spa_hook* listener, const spa_node_events* events, void* data) {
    auto& n = *static_cast<driver_node*>(object);
    spa_hook_list save;
    // The existing listeners are set aside while the full state is announced, so that only the new
    // one hears it; the join puts them back.
    spa_hook_list_isolate(&n.hooks, &save, listener, events, data);
    emit_node_info(n, true);
    emit_port_info(n, true);
    spa_hook_list_join(&n.hooks, &save);
    return 0;
}

// Null callbacks are stored as they are, and driver_node_start_cycle then refuses to start a
// cycle.
int node_set_callbacks(void* object, const spa_node_callbacks* callbacks, void* data) {
    auto& n = *static_cast<driver_node*>(object);
    const spa_callbacks rt = SPA_CALLBACKS_INIT(callbacks, data);
    pw_loop_invoke(n.data_loop, set_rt_callbacks, 0, &rt, sizeof rt, true, &n);
    return 0;
}

int node_enum_params(void* object, int seq, uint32_t id, uint32_t start, uint32_t count, const spa_pod* filter) {
    return enum_params(object, seq, id, start, count, filter);
}

// Props are accepted without effect; every other id is refused, since the format is set on the
// port.
int node_set_param(void*, uint32_t id, uint32_t, const spa_pod*) { return id == SPA_PARAM_Props ? 0 : -ENOTSUP; }

// The owner gets a null position when the area is withdrawn or too small to hold one, and must
// stop using the earlier pointer then. Other io ids are accepted and ignored.
int node_set_io(void* object, uint32_t id, void* area, size_t size) {
    auto& n = *static_cast<driver_node*>(object);
    if (id != SPA_IO_Position || n.closing) return 0;
    n.events.position(n.data, area != nullptr && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area)
                                                                                : nullptr);
    return 0;
}

void set_running(driver_node& n, bool running) {
    // Nothing is raised for an unchanged state, so a Pause followed by a Suspend tells the owner
    // once.
    if (running == n.running || n.closing) return;
    n.running = running;
    n.events.running(n.data, running);
}

int node_send_command(void* object, const spa_command* command) {
    auto& n = *static_cast<driver_node*>(object);
    switch (SPA_NODE_COMMAND_ID(command)) {
    case SPA_NODE_COMMAND_Start:
        // Comes before the running event: an owner that starts a cycle from that event must
        // already find the io waiting for data.
        pw_loop_invoke(n.data_loop, reset_rt_io, 0, nullptr, 0, true, &n);
        set_running(n, true);
        break;
    case SPA_NODE_COMMAND_Pause:
    case SPA_NODE_COMMAND_Suspend:
    case SPA_NODE_COMMAND_Flush:
        set_running(n, false);
        break;
    default:
        break;
    }
    return 0;
}

// Direction and port id are not looked at, since there is just the one port.
int port_enum_params(void* object, int seq, spa_direction, uint32_t, uint32_t id, uint32_t start, uint32_t count,
                     const spa_pod* filter) {
    return enum_params(object, seq, id, start, count, filter);
}

int port_set_param(void* object, spa_direction, uint32_t, uint32_t id, uint32_t, const spa_pod* param) {
    auto& n = *static_cast<driver_node*>(object);
    // While closing, a new param is refused but clearing one still goes through, so the buffers
    // can be taken from the data loop during teardown.
    if (n.closing && param != nullptr) return -EIO;
    if (param != nullptr && !spa_pod_is_object(param)) return -EINVAL;
    switch (id) {
    case SPA_PARAM_Format:
        // The buffers were made for the old format.
        set_buffers(n, nullptr, 0);
        // Stored only after the buffers are gone from the data loop, so node_process never meets
        // old buffers once the owner hears of the new format.
        n.format = param != nullptr ? copy_pod(param) : pod_copy{};
        port_param_changed(n, kPortFormat);
        node_param_changed(n, kNodeFormat);
        if (!n.closing) n.events.format(n.data, param);
        break;
    case SPA_PARAM_Latency:
        // Replaces the whole list, including several entries put there by driver_node_set_latency,
        // with one param or none.
        n.latency.clear();
        if (param != nullptr) n.latency.push_back(copy_pod(param));
        port_param_changed(n, kPortLatency);
        if (!n.closing) n.events.latency(n.data, param);
        break;
    default:
        return -ENOENT;
    }
    // After a Latency change the node's mask is empty, so this sends nothing and only the port is
    // announced.
    emit_node_info(n, false);
    emit_port_info(n, false);
    return 0;
}

int port_use_buffers(void* object, spa_direction, uint32_t, uint32_t, spa_buffer** buffers, uint32_t count) {
    auto& n = *static_cast<driver_node*>(object);
    // Everything is checked before the hand-over, so a refused set leaves the previous one in use.
    // node_process reads datas[0] unasked, hence the demand for at least one.
    if (count > kMaxBuffers) return -ENOSPC;
    for (uint32_t i = 0; i < count; ++i)
        if (buffers[i]->n_datas < 1) return -EINVAL;
    set_buffers(n, buffers, count);
    return 0;
}

int port_set_io(void* object, spa_direction, uint32_t, uint32_t id, void* area, size_t size) {
    auto& n = *static_cast<driver_node*>(object);
    if (id != SPA_IO_Buffers) return 0;
    // A withdrawn or undersized area becomes null, which makes node_process return -EIO instead of
    // reading it.
    spa_io_buffers* io = area != nullptr && size >= sizeof(spa_io_buffers) ? static_cast<spa_io_buffers*>(area) : nullptr;
    pw_loop_invoke(n.data_loop, set_rt_io, 0, &io, sizeof io, true, &n);
    return 0;
}

// Nothing to do: node_process gives each buffer back itself through the io status.
int port_reuse_buffer(void*, uint32_t, uint32_t) { return 0; }

// Data loop: the graph's cycle came back; its mix (converted to the port's
// format by the adapter) is in the buffer the port's io names. The buffer
// is handed straight back for the next cycle.
int node_process(void* object) {
    auto& n = *static_cast<driver_node*>(object);
    spa_io_buffers* io = n.rt_io;
    if (io == nullptr) return -EIO;
    // A cycle without data, or with a buffer id outside the current set, raises no process event;
    // the io is still reset below for the next cycle.
    if (io->status == SPA_STATUS_HAVE_DATA && io->buffer_id < n.rt_buffer_count) {
        const spa_data& d = n.rt_buffers[io->buffer_id]->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            // The chunk is clamped to the buffer: with maxsize 4096, offset 4000 and size 200 the
            // owner gets 96 bytes. An offset past the end gives a size of 0, and the event still
            // comes.
            const uint32_t offset = SPA_MIN(d.chunk->offset, d.maxsize);
            const uint32_t size = SPA_MIN(d.chunk->size, d.maxsize - offset);
            // The bytes belong to the owner only during this call, because the buffer is given
            // back right after it.
            n.events.process(n.data, static_cast<const uint8_t*>(d.data) + offset, size);
        }
    }
    io->status = SPA_STATUS_NEED_DATA;
    return SPA_STATUS_NEED_DATA | SPA_STATUS_HAVE_DATA;
}

// Methods not set here stay null, among them those that add and remove ports: the one port is
// fixed.
const spa_node_methods kNodeMethods = [] {
    spa_node_methods m{};
    m.version = SPA_VERSION_NODE_METHODS;
    m.add_listener = node_add_listener;
    m.set_callbacks = node_set_callbacks;
    m.enum_params = node_enum_params;
    m.set_param = node_set_param;
    m.set_io = node_set_io;
    m.send_command = node_send_command;
    m.port_enum_params = port_enum_params;
    m.port_set_param = port_set_param;
    m.port_use_buffers = port_use_buffers;
    m.port_set_io = port_set_io;
    m.port_reuse_buffer = port_reuse_buffer;
    m.process = node_process;
    return m;
}();

// ---- The exported node's proxy ---------------------------------------------

void on_proxy_bound(void* object, uint32_t id) {
    auto& n = *static_cast<driver_node*>(object);
    if (!n.closing) n.events.bound(n.data, id);
}

// Removal and errors both reach the owner as gone, with a text for the reason, so it may hear of
// gone more than once.
void on_proxy_removed(void* object) {
    auto& n = *static_cast<driver_node*>(object);
    if (!n.closing) n.events.gone(n.data, "removed");
}

void on_proxy_error(void* object, int, int res, const char* message) {
    auto& n = *static_cast<driver_node*>(object);
    if (!n.closing) n.events.gone(n.data, message != nullptr ? message : spa_strerror(res));
}

const pw_proxy_events kProxyEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.bound = on_proxy_bound;
    events.removed = on_proxy_removed;
    events.error = on_proxy_error;
    return events;
}();

// One entry of a node's or port's parameter list (SPA's own initialiser
// macro leaves the other fields to zero implicitly, which clang warns of).
spa_param_info param_info(uint32_t id, uint32_t flags) {
    spa_param_info info{};
    info.id = id;
    info.flags = flags;
    return info;
}

// Needs n.props already set, because the node's info points at its dict.
void init_info(driver_node& n, const spa_pod* enum_format) {
    n.node.iface.type = SPA_TYPE_INTERFACE_Node;
    n.node.iface.version = SPA_VERSION_NODE;
    // The address given here comes back as the object argument of each method, which casts it to
    // driver_node.
    n.node.iface.cb = SPA_CALLBACKS_INIT(&kNodeMethods, &n);
    spa_hook_list_init(&n.hooks);

    n.info = spa_node_info{};
    n.info.max_input_ports = 1;
    n.info.max_output_ports = 0;
    n.info.flags = SPA_NODE_FLAG_RT;  // its process never blocks
    n.info.props = &n.props->dict;
    // Flags of 0 list the param as neither readable nor writable.
    n.params[kNodePropInfo] = param_info(SPA_PARAM_PropInfo, 0);
    n.params[kNodeProps] = param_info(SPA_PARAM_Props, SPA_PARAM_INFO_WRITE);
    n.params[kNodeEnumFormat] = param_info(SPA_PARAM_EnumFormat, SPA_PARAM_INFO_READ);
    n.params[kNodeFormat] = param_info(SPA_PARAM_Format, SPA_PARAM_INFO_WRITE);
    n.info.params = n.params;
    n.info.n_params = kNodeParamCount;

    n.port_info = spa_port_info{};
    n.port_info.flags = 0;
    n.port_info.props = &n.port_props;
    n.port_params[kPortEnumFormat] = param_info(SPA_PARAM_EnumFormat, SPA_PARAM_INFO_READ);
    n.port_params[kPortIo] = param_info(SPA_PARAM_IO, SPA_PARAM_INFO_READ);
    n.port_params[kPortFormat] = param_info(SPA_PARAM_Format, SPA_PARAM_INFO_WRITE);
    n.port_params[kPortBuffers] = param_info(SPA_PARAM_Buffers, 0);
    n.port_params[kPortLatency] = param_info(SPA_PARAM_Latency, SPA_PARAM_INFO_WRITE);
    n.port_info.params = n.port_params;
    n.port_info.n_params = kPortParamCount;

    n.enum_format = copy_pod(enum_format);
    // The object takes 64 bytes: 16 for its header and type, then 24 for each of the two
    // properties. It is copied below, since this buffer ends with the function.
    uint8_t buffer[256];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const auto* io = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamIO, SPA_PARAM_IO, SPA_PARAM_IO_id,
                                   SPA_POD_Id(SPA_IO_Buffers), SPA_PARAM_IO_size, SPA_POD_Int(sizeof(spa_io_buffers))));
    n.io_param = copy_pod(io);
}

}  // namespace

// Takes over props whatever the outcome: they are freed here on failure, or later by
// driver_node_destroy. Null comes back with errno set, and the owner's events may come as soon as
// the adapter is created.
driver_node* driver_node_export(pw_context* context, pw_core* core, pw_properties* props,
                                const spa_pod* enum_format, const driver_node_events& events, void* data) {
    pw_impl_factory* factory = pw_context_find_factory(context, "adapter");
    if (factory == nullptr || props == nullptr) {
        pw_properties_free(props);
        errno = ENOENT;
        return nullptr;
    }
    auto* n = new driver_node;
    n->context = context;
    n->data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(context));
    n->props = props;
    n->events = events;
    n->data = data;
    // A driver that starts its own cycles, and wants one when it follows.
    pw_properties_set(props, PW_KEY_NODE_DRIVER, "true");
    pw_properties_set(props, PW_KEY_NODE_WANT_DRIVER, "true");
    pw_properties_set(props, PW_KEY_STREAM_IS_LIVE, "true");
    init_info(*n, enum_format);

    // The factory gets its own copy, because the node's info keeps pointing into props. If the
    // copy fails, impl stays null and the check below ends the export.
    pw_properties* adapter_props = pw_properties_copy(props);
    if (adapter_props != nullptr) {
        // The adapter lives in this process and finds the node by its address, passed as text.
        pw_properties_setf(adapter_props, "adapt.follower.spa-node", "pointer:%p", static_cast<void*>(&n->node));
        pw_properties_set(adapter_props, "object.register", "false");
        n->impl = static_cast<pw_impl_node*>(
            pw_impl_factory_create_object(factory, nullptr, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, adapter_props, 0));
    }
    if (n->impl == nullptr) {
        // Destroying the half-built node may overwrite errno, so the cause is kept across it.
        const int error = errno;
        driver_node_destroy(n);
        errno = error;
        return nullptr;
    }
    pw_impl_node_set_active(n->impl, true);
    n->proxy = static_cast<pw_proxy*>(pw_core_export(core, PW_TYPE_INTERFACE_Node, nullptr, n->impl, 0));
    if (n->proxy == nullptr) {
        const int error = errno;
        driver_node_destroy(n);
        errno = error;
        return nullptr;
    }
    pw_proxy_add_listener(n->proxy, &n->proxy_listener, &kProxyEvents, n);
    return n;
}

// Call it on the data loop, where rt_callbacks is written. It gives -EIO until the graph has set
// its callbacks, and otherwise what ready returns; the mix then arrives through node_process.
int driver_node_start_cycle(driver_node& node) {
    const auto* callbacks = static_cast<const spa_node_callbacks*>(node.rt_callbacks.funcs);
    if (callbacks == nullptr || callbacks->ready == nullptr) return -EIO;
    return callbacks->ready(node.rt_callbacks.data, SPA_STATUS_NEED_DATA);
}

// Replaces the port's whole Latency list with copies, leaving out null entries and pods that are
// not objects. Unlike a latency set by the graph, this raises no latency event to the owner.
void driver_node_set_latency(driver_node& node, const spa_pod* const* params, uint32_t count) {
    node.latency.clear();
    for (uint32_t i = 0; i < count; ++i)
        if (params[i] != nullptr && spa_pod_is_object(params[i])) node.latency.push_back(copy_pod(params[i]));
    port_param_changed(node, kPortLatency);
    emit_port_info(node, false);
}

// The order matters: closing silences the owner's control events first, and the proxy's listener
// is removed before the proxy so that its end is not reported. The adapter goes before the props
// and the node, since it holds pointers to both. Parts that were never created are skipped, which
// lets driver_node_export use this after a failure.
void driver_node_destroy(driver_node* node) {
    if (node == nullptr) return;
    node->closing = true;
    if (node->impl != nullptr) pw_impl_node_set_active(node->impl, false);
    if (node->proxy != nullptr) {
        spa_hook_remove(&node->proxy_listener);
        pw_proxy_destroy(node->proxy);
    }
    if (node->impl != nullptr) pw_impl_node_destroy(node->impl);
    pw_properties_free(node->props);
    delete node;
}
