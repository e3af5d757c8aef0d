// The libusb-1.0 calls the program makes, answered by the simulated device.
// Completion handlers run only here, inside the event-handling call, on the
// calling thread, with the device's lock released (they resubmit).
#include <dlfcn.h>
#include <libusb.h>

#include <chrono>
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "error_names.h"
#include "face_state.h"
#include "process_hooks.h"

namespace {

// The one device a device list holds: counted references as libusb keeps
// them (the list's, and each open handle's), freed at the last unref.
struct device_record {
    // Starts at 1 for whoever creates the record; libusb_open and libusb_ref_device add to it.
    // Guarded by the face's lock.
    int references;
    // Copied from the model at creation. libusb_open compares it with the model's current number
    // to refuse a device listed before an unplug and replug.
    int generation;  // of the device on the bus it stands for
};

// What a libusb_device_handle pointer really points to. It is created by the two open calls and
// deleted by libusb_close.
struct handle_record {
    int id;
    device_record* device;  // nullptr when opened by IDs
    // The model's generation at opening; stale() tests it before a call is passed on to the model.
    int generation;
};

// A handle of a device that has gone from the bus since it was opened (it
// may be back, as a new device): every call on it finds no device.
bool stale(libusb_device_handle* handle) {
    // Without a model, or with a null handle, the answer is false, so callers check for those two
    // cases themselves. The caller holds the lock.
    const device_model* m = sim_face().model;
    return handle != nullptr && m != nullptr && reinterpret_cast<handle_record*>(handle)->generation != m->generation;
}


// Gives the program a non-null context to hold. The calls here ignore their context argument, and
// the pointer must not be dereferenced because no object lies behind it.
libusb_context* const kDefaultContextToken = reinterpret_cast<libusb_context*>(0x5150c0de);

// The caller holds the lock, since the count is a plain int. Null is accepted because a handle
// opened by IDs has no device record.
void unref_device(device_record* device) {
    if (device != nullptr && --device->references == 0) delete device;
}

// Hotplug callbacks, as libusb keeps them: delivered from event handling.
struct hotplug_record {
    libusb_hotplug_callback_handle handle;
    int events;
    int vendor_id, product_id, dev_class;
    libusb_hotplug_callback_fn callback;
    void* user_data;
};

// Allocated once and not destroyed, because finish_model clears this list from a process-exit
// destructor, when an ordinary static might already be gone.
std::vector<hotplug_record>& hotplug_callbacks() {
    static std::vector<hotplug_record>* callbacks = new std::vector<hotplug_record>();
    return *callbacks;
}

// Counts on across model restarts, since finish_model does not reset it: a handle kept from an
// earlier run does not match a callback registered later. Changed under the lock.
int next_hotplug_handle = 1;

// The event must be in the callback's mask, and each of the three filters must be the wildcard or
// this device's own value. A mask of 3 (arrived 1, left 2) matches a left event, as 3 & 2 is 2.
bool hotplug_matches(const hotplug_record& r, int event) {
    return (r.events & event) != 0 && (r.vendor_id == LIBUSB_HOTPLUG_MATCH_ANY || r.vendor_id == 0x0644) &&
           (r.product_id == LIBUSB_HOTPLUG_MATCH_ANY || r.product_id == 0x8020) &&
           (r.dev_class == LIBUSB_HOTPLUG_MATCH_ANY || r.dev_class == LIBUSB_CLASS_VENDOR_SPEC);
}

// An unknown handle changes nothing. That case arises when a callback deregisters itself and then
// also returns non-zero, so its handle is removed twice.
void remove_hotplug(libusb_hotplug_callback_handle handle) {
    std::vector<hotplug_record>& all = hotplug_callbacks();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].handle == handle) {
            all.erase(all.begin() + static_cast<long>(i));
            return;
        }
}

// Calls every callback that matches event, with the lock released (they may
// open the device); one that returns non-zero is deregistered.
void deliver_hotplug(std::unique_lock<std::mutex>& guard, int event, int generation) {
    // Copies, not references: once the lock is released a callback may register or deregister
    // others, which can move or erase the elements of the shared list.
    std::vector<hotplug_record> matching;
    for (const hotplug_record& r : hotplug_callbacks())
        if (hotplug_matches(r, event)) matching.push_back(r);
    if (matching.empty()) return;
    // The one reference belongs to this function and is dropped at the end. A callback that opens
    // the device adds the handle's own reference, so the record then outlives this delivery.
    device_record* device = new device_record{1, generation};
    guard.unlock();
    std::vector<libusb_hotplug_callback_handle> done;
    for (const hotplug_record& r : matching)
        if (r.callback(kDefaultContextToken, reinterpret_cast<libusb_device*>(device),
                       static_cast<libusb_hotplug_event>(event), r.user_data) != 0)
            done.push_back(r.handle);
    // Locked again before the list and the reference count are touched; the caller also expects to
    // get its guard back locked.
    guard.lock();
    for (libusb_hotplug_callback_handle h : done) remove_hotplug(h);
    unref_device(device);
}

// Transfers freed while in flight are kept, unfreed and reachable, so the
// device never writes into freed memory and leak checkers stay quiet.
std::vector<libusb_transfer*>& kept_transfers() {
    static std::vector<libusb_transfer*>* kept = new std::vector<libusb_transfer*>();
    return *kept;
}


// 0 stands for no handle, which cannot be confused with an open one because model_open returns 0
// when the device is absent.
int handle_id(libusb_device_handle* handle) {
    return handle == nullptr ? 0 : reinterpret_cast<handle_record*>(handle)->id;
}

std::string pointer_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// A call line of the trace; the caller adds its arguments and writes it.
bool begin_call(trace_line& line, const char* fn) {
    // False when no model runs or tracing is off. The caller must then skip end_call, which uses
    // the model without checking it. The lock must be held from here to end_call, so that lines
    // are not mixed.
    device_model* m = sim_face().model;
    if (m == nullptr || !trace_enabled(m->trace)) return false;
    line_begin(line, face_now_us(), "call");
    line_str(line, "fn", fn);
    return true;
}

void end_call(trace_line& line, int result) {
    line_num(line, "result", result);
    trace_write(sim_face().model->trace, line);
}

// For calls with at most an interface number to report; callers without one pass -1, which leaves
// the field out of the line.
void trace_simple(const char* fn, int interface_number, int result) {
    trace_line line;
    if (!begin_call(line, fn)) return;
    if (interface_number >= 0) line_num(line, "interface", interface_number);
    end_call(line, result);
}

// The override wins over the environment variable, and with neither the parser gets an empty text.
// A single problem makes ok false, and libusb_init then refuses to start, after all problems have
// been printed.
sim_config read_configuration(bool& ok) {
    face_state& f = sim_face();
    std::string text;
    if (f.has_config_override) {
        text = f.config_override;
    } else if (const char* env = std::getenv("BRINDLECAST_SIM")) {
        text = env;
    }
    sim_config_result parsed = parse_sim_config(text);
    for (const std::string& problem : parsed.problems) std::fprintf(stderr, "[sim] configuration: %s\n", problem.c_str());
    ok = parsed.problems.empty();
    return parsed.config;
}

// Ends the run; the caller holds the lock. A second call finds no model and returns, so
// libusb_exit, the process-exit destructor and _exit can each call it without writing the summary
// twice.
void finish_model() {
    face_state& f = sim_face();
    if (f.model == nullptr) return;
    hooks_end();
    const int64_t stop_ns = hooks_stop_signal_ns();
    // Must come before model_end, whose verdict uses the stop time. Real nanoseconds since the
    // start become simulated microseconds: a signal 2,000,000 ns after the start at speed 2 gives
    // 4000. One from before the start is clamped to 0, because -1 means that no signal came.
    if (stop_ns > 0) {
        const sim_time_base& base = f.model->time_base;
        f.model->stop_request_us =
            std::max<int64_t>(0, static_cast<int64_t>(static_cast<double>(stop_ns - base.real_start_ns) * base.speed / 1000.0));
    }
    hotplug_callbacks().clear();
    // face_now_us reads the model's time base, so the model must still be in place here and is
    // deleted only afterwards.
    model_end(*f.model, face_now_us());
    delete f.model;
    f.model = nullptr;
    // Back to zero, so that the next libusb_init builds a new model instead of counting itself as
    // a nested start.
    f.init_count = 0;
}

// A program that never reaches libusb_exit still gets the device's summary.
__attribute__((destructor)) void finish_at_process_exit() {
    // After a last libusb_exit the model is already gone and this does nothing.
    std::lock_guard<std::mutex> guard(sim_face().lock);
    finish_model();
}

}  // namespace

// A program that ends with _exit (no destructors run) gets it too: the
// trace and the summary are written before the process goes.
extern "C" __attribute__((noreturn)) void _exit(int status) {
    using exit_fn = void (*)(int);
    // RTLD_NEXT finds the next definition of _exit after this one in the library search order, the
    // C library's. A plain call would come back into this function.
    static const exit_fn real = reinterpret_cast<exit_fn>(dlsym(RTLD_NEXT, "_exit"));
    {
        // The inner block releases the lock before the real _exit is called.
        std::lock_guard<std::mutex> guard(sim_face().lock);
        finish_model();
    }
    // The real _exit does not flush stdio, so buffered summary text would be lost without this.
    std::fflush(stderr);
    real(status);
    __builtin_unreachable();
}

namespace {

// Runs with the lock released, just before the program's callback, and writes into the program's
// own transfer. The loop stops at the shorter of the two packet counts, so neither array is
// overrun.
void apply_completion(libusb_transfer* t, const model_completion& c) {
    t->status = static_cast<libusb_transfer_status>(c.status);
    t->actual_length = c.actual_total;
    int offset = 0;
    for (int i = 0; i < t->num_iso_packets && i < static_cast<int>(c.packets.size()); ++i) {
        libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
        const model_packet_result& p = c.packets[static_cast<size_t>(i)];
        d.status = static_cast<libusb_transfer_status>(p.status);
        d.actual_length = static_cast<unsigned int>(p.actual_length);
        // A feedback packet is written as its value and two zero bytes, provided it carried data,
        // asked for at least 3 bytes and fits in the buffer. With a buffer of 5 bytes and two
        // packets of 3, the first is written at 0 and the second skipped, as 3 + 3 exceeds 5.
        if (c.endpoint == kSimFeedbackEndpoint && p.actual_length > 0 && t->buffer != nullptr &&
            static_cast<int>(d.length) >= kSimFeedbackPacketBytes && offset + kSimFeedbackPacketBytes <= t->length) {
            t->buffer[offset] = p.value;
            t->buffer[offset + 1] = 0;
            t->buffer[offset + 2] = 0;
        }
        // Packets lie in the buffer by requested length, not by what arrived: with lengths of 4,
        // the second packet starts at 4 although 3 bytes came for the first.
        offset += static_cast<int>(d.length);
    }
}

// Called under the lock, before the handlers run. It uses the transfer's address as text and does
// not read the transfer itself.
void trace_completion(const model_completion& c) {
    device_model* m = sim_face().model;
    if (m == nullptr || !trace_enabled(m->trace)) return;
    trace_line line;
    line_begin(line, face_now_us(), "complete");
    line_str(line, "transfer", pointer_text(c.key));
    line_num(line, "endpoint", c.endpoint);
    line_str(line, "status", sim_error_name(c.status));
    line_num(line, "due", c.due_us);
    line_num(line, "packets", static_cast<int64_t>(c.packets.size()));
    line_num(line, "actual_length", c.actual_total);
    if (c.endpoint == kSimFeedbackEndpoint) {
        // One entry for each packet, in order, with a dash for one without data, so positions
        // still match: 48, empty, 49 is written "48 - 49".
        std::string values;
        for (const model_packet_result& p : c.packets) {
            if (!values.empty()) values += ' ';
            values += p.actual_length > 0 ? std::to_string(p.value) : std::string("-");
        }
        line_str(line, "values", values);
    } else {
        int64_t failed = 0;
        for (const model_packet_result& p : c.packets) failed += p.status != LIBUSB_TRANSFER_COMPLETED ? 1 : 0;
        line_num(line, "failed_packets", failed);
    }
    trace_write(m->trace, line);
}

}  // namespace

face_state& sim_face() {
    // Allocated once and not destroyed: the process-exit hook and _exit still lock its mutex while
    // other statics are being torn down.
    static face_state* state = new face_state();
    return *state;
}

// Simulated microseconds from the model's time base, or 0 when no model runs.
int64_t face_now_us() {
    device_model* m = sim_face().model;
    return m == nullptr ? 0 : time_base_now_us(m->time_base);
}

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    // The first start builds the model; later ones add to the count and share it, whatever the
    // configuration says by then.
    if (f.init_count == 0) {
        bool ok = true;
        const sim_config config = read_configuration(ok);
        // Cleared before the result is checked, so an override is used up by one start even when
        // it has problems and the start fails.
        f.has_config_override = false;
        if (!ok) return LIBUSB_ERROR_OTHER;
        f.model = new device_model();
        model_begin(*f.model, config);
        hooks_begin(config);
        // The model is begun first so that the refused call still reaches the trace and the
        // summary. The count stays 0 and ctx is not written, as for a start that did not happen.
        if (config.init_error != 0) {
            trace_simple("libusb_init", -1, config.init_error);
            finish_model();
            return config.init_error;
        }
    }
    ++f.init_count;
    if (ctx != nullptr) *ctx = kDefaultContextToken;
    trace_simple("libusb_init", -1, 0);
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context*) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return;
    trace_simple("libusb_exit", -1, 0);
    // The call is traced above because the last exit closes the trace and deletes the model.
    if (--f.init_count <= 0) finish_model();
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context*, uint16_t vendor_id,
                                                                   uint16_t product_id) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return nullptr;
    int id = 0;
    // Other IDs leave id at 0 without asking the model, so the program gets the same null as for
    // an absent device.
    if (vendor_id == 0x0644 && product_id == 0x8020) id = model_open(*f.model, face_now_us());
    trace_line line;
    if (begin_call(line, "libusb_open_device_with_vid_pid")) {
        line_num(line, "vendor_id", vendor_id);
        line_num(line, "product_id", product_id);
        end_call(line, id);
    }
    if (id == 0) return nullptr;
    // No list was taken, so there is no device record to reference; libusb_close copes with the
    // null.
    handle_record* record = new handle_record{id, nullptr, f.model->generation};
    return reinterpret_cast<libusb_device_handle*>(record);
}

// The bus holds the US-144MKII alone while it is present, nothing otherwise.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const bool present = model_device_present(*f.model, face_now_us());
    // Two zeroed slots: the device, if present, and the null that ends the list.
    // libusb_free_device_list walks up to that null.
    libusb_device** devices = static_cast<libusb_device**>(std::calloc(2, sizeof(libusb_device*)));
    if (devices == nullptr) return LIBUSB_ERROR_NO_MEM;
    // A new record for each listing, so two lists give different pointers for the same device. Its
    // one reference belongs to the list.
    if (present) devices[0] = reinterpret_cast<libusb_device*>(new device_record{1, f.model->generation});
    *list = devices;
    const int count = present ? 1 : 0;
    trace_line line;
    if (begin_call(line, "libusb_get_device_list")) end_call(line, count);
    return count;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    // With unref_devices at 0 the array goes but the references pass to the program, which then
    // has to drop them with libusb_unref_device.
    if (unref_devices != 0)
        for (libusb_device** d = list; *d != nullptr; ++d) unref_device(reinterpret_cast<device_record*>(*d));
    std::free(list);
    trace_line line;
    if (begin_call(line, "libusb_free_device_list")) {
        line_num(line, "unref_devices", unref_devices);
        end_call(line, 0);
    }
}

// The same fixed description for any device pointer. The pointer is not followed, so a device that
// has since left the bus is still described.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* descriptor) {
    if (device == nullptr || descriptor == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bDeviceClass = LIBUSB_CLASS_VENDOR_SPEC;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = 0x0644;
    descriptor->idProduct = 0x8020;
    descriptor->bcdDevice = 0x0100;
    descriptor->bNumConfigurations = 1;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    trace_line line;
    if (begin_call(line, "libusb_get_device_descriptor")) {
        line_num(line, "vendor_id", descriptor->idVendor);
        line_num(line, "product_id", descriptor->idProduct);
        end_call(line, 0);
    }
    return 0;
}

// Refused with open_error= when configured; LIBUSB_ERROR_NO_DEVICE once the
// device has gone since the list was taken.
int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
    if (device == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    device_record* record = reinterpret_cast<device_record*>(device);
    // A configured error comes first: the model is then not asked to open anything, and the result
    // is the same whether the device is there or not.
    int result = f.model->config.open_error;
    int id = 0;
    if (result == 0 && record->generation != f.model->generation) {
        result = LIBUSB_ERROR_NO_DEVICE;  // that device went away; a new one may be there
    } else if (result == 0) {
        id = model_open(*f.model, face_now_us());
        if (id == 0) result = LIBUSB_ERROR_NO_DEVICE;
    }
    trace_line line;
    if (begin_call(line, "libusb_open")) {
        line_num(line, "handle", id);
        end_call(line, result);
    }
    if (result != 0) return result;
    // The handle's own reference lets the program free the list, with unref, while the handle
    // stays open; libusb_close drops it. A refused open returns above without adding one.
    ++record->references;
    *handle = reinterpret_cast<libusb_device_handle*>(new handle_record{id, record, f.model->generation});
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model != nullptr) {
        // The model is told only of handles to the device now on the bus. The record of a stale
        // handle is still released below.
        if (!stale(handle)) model_close(*f.model, face_now_us(), handle_id(handle));
        trace_simple("libusb_close", -1, 0);
    }
    handle_record* record = reinterpret_cast<handle_record*>(handle);
    unref_device(record->device);
    delete record;
}

// The pattern of the interface calls: a null handle or no running model returns at once, untraced.
// A stale handle gets NO_DEVICE without reaching the model, so it cannot change the state of the
// device that came back, but the call is traced.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_kernel_driver_active(*f.model, interface_number);
    trace_simple("libusb_kernel_driver_active", interface_number, result);
    return result;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_detach_kernel_driver(*f.model, interface_number);
    trace_simple("libusb_detach_kernel_driver", interface_number, result);
    return result;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_attach_kernel_driver(*f.model, interface_number);
    trace_simple("libusb_attach_kernel_driver", interface_number, result);
    return result;
}

// Traced by hand, not through trace_simple, because the argument is a configuration value and not
// an interface number.
int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_set_configuration(*f.model, configuration);
    trace_line line;
    if (begin_call(line, "libusb_set_configuration")) {
        line_num(line, "configuration", configuration);
        end_call(line, result);
    }
    return result;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_claim_interface(*f.model, interface_number);
    trace_simple("libusb_claim_interface", interface_number, result);
    return result;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    // Takes the time, unlike claiming, because a release can end the stream and the model records
    // when.
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_release_interface(*f.model, face_now_us(), interface_number);
    trace_simple("libusb_release_interface", interface_number, result);
    return result;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                 int alternate_setting) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    const int result = stale(handle) ? LIBUSB_ERROR_NO_DEVICE : model_set_alt_setting(*f.model, interface_number, alternate_setting);
    trace_line line;
    if (begin_call(line, "libusb_set_interface_alt_setting")) {
        line_num(line, "interface", interface_number);
        line_num(line, "alt_setting", alternate_setting);
        end_call(line, result);
    }
    return result;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
    (void)timeout;
    face_state& f = sim_face();
    // A unique_lock, because the lock has to be given up before the signal is raised.
    std::unique_lock<std::mutex> guard(f.lock);
    if (f.model == nullptr || handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    // Returns before the counter below, so requests on a stale handle do not move the configured
    // signal nearer.
    if (stale(handle)) return LIBUSB_ERROR_NO_DEVICE;
    const int result = model_control(*f.model, face_now_us(), request_type, bRequest, wValue, wIndex, data, wLength);
    // signal_in_request=: the signal comes while this request is on the
    // wire; the program's handler runs before the call returns.
    const sim_hooked_signal hooked = f.model->config.signal_in_request;
    // n counts from 1, and 0 turns the feature off. With n at 3 the third request raises the
    // signal; the counter goes on to 4 and does not match again.
    const bool raise_now = hooked.n > 0 && ++f.model->control_transfers == hooked.n;
    guard.unlock();
    // Aimed at this thread, so unless the signal is blocked its handler runs before pthread_kill
    // returns. The lock is already released, since a handler that took it again on this thread
    // would deadlock.
    if (raise_now) pthread_kill(pthread_self(), hooked.signal_number);
    return result;
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    // The packet descriptors follow the transfer struct in one block, as libusb lays them out, so
    // one free releases both. calloc leaves the fields zero, flags and callback included.
    const size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets);
    libusb_transfer* t = static_cast<libusb_transfer*>(std::calloc(1, size));
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    // Out of memory on demand, as libusb reports it: a null transfer.
    if (f.model != nullptr && ++f.model->transfers_allocated == f.model->config.alloc_fail) {
        std::free(t);
        t = nullptr;
    }
    trace_line line;
    if (begin_call(line, "libusb_alloc_transfer")) {
        line_num(line, "iso_packets", iso_packets);
        line_str(line, "transfer", pointer_text(t));
        end_call(line, t != nullptr ? 0 : LIBUSB_ERROR_NO_MEM);
    }
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    bool in_flight = false;
    if (f.model != nullptr) {
        // The model is asked first, because it must drop its key before the memory goes; its
        // answer decides whether the transfer is freed or kept.
        in_flight = model_forget(*f.model, face_now_us(), transfer);
        trace_line line;
        if (begin_call(line, "libusb_free_transfer")) {
            line_str(line, "transfer", pointer_text(transfer));
            line_num(line, "in_flight", in_flight ? 1 : 0);
            end_call(line, 0);
        }
    }
    if (in_flight) {
        kept_transfers().push_back(transfer);
        return;
    }
    // The buffer goes first, since its address is read from the transfer. Without the flag it
    // stays with the program.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
    std::free(transfer);
}

namespace {

// handler_cpu: set while a completion handler runs on this thread, and the
// simulation's own time inside it (its libusb calls) so far.
thread_local bool t_in_handler = false;
// Thread-local like the flag above, so handlers running in event calls on two threads do not add
// to each other's time.
thread_local int64_t t_sim_in_handler_ns = 0;

// CPU time of the calling thread, so time spent blocked on the lock or asleep is not counted.
int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Counts the simulation's time in a call made from a handler.
struct sim_time_in_handler {
    // Read once at construction; outside a handler the clock is not read at all, which keeps
    // ordinary calls free of that cost.
    int64_t start = t_in_handler ? thread_cpu_ns() : 0;
    ~sim_time_in_handler() {
        if (t_in_handler) t_sim_in_handler_ns += thread_cpu_ns() - start;
    }
};

}  // namespace

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    // Declared before the guard and so destroyed after it: the measured span includes taking and
    // releasing the lock.
    const sim_time_in_handler sim_time;
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    // The tests run from the transfer's own form to its state. A stale handle gives NO_DEVICE
    // unless the transfer is still in flight; that case goes on to the model, which reports it as
    // busy.
    int result = 0;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
        result = LIBUSB_ERROR_NOT_SUPPORTED;
    } else if (transfer->num_iso_packets <= 0) {
        result = LIBUSB_ERROR_INVALID_PARAM;
    } else if (stale(transfer->dev_handle) && !model_in_flight(*f.model, transfer)) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else {
        // The model wants plain int lengths. Up to 64 packets they are copied to the stack, which
        // spares a heap allocation on each resubmission; 65 or more use the vector.
        int lengths_on_stack[64];
        std::vector<int> lengths_heap;
        int* lengths = lengths_on_stack;
        if (transfer->num_iso_packets > 64) {
            lengths_heap.resize(static_cast<size_t>(transfer->num_iso_packets));
            lengths = lengths_heap.data();
        }
        for (int i = 0; i < transfer->num_iso_packets; ++i)
            lengths[i] = static_cast<int>(transfer->iso_packet_desc[i].length);
        result = model_submit(*f.model, face_now_us(), transfer, handle_id(transfer->dev_handle), transfer->endpoint,
                              transfer->num_iso_packets, lengths, transfer->length, transfer->buffer, transfer->timeout);
        // Holds from the first recorded playback submission on, so the hook is called again with
        // later submissions, feedback ones included.
        if (f.model->first_playback_submit_us >= 0) hooks_stream_started();
    }
    trace_line line;
    if (begin_call(line, "libusb_submit_transfer")) {
        line_str(line, "transfer", pointer_text(transfer));
        line_num(line, "endpoint", transfer->endpoint);
        line_num(line, "packets", transfer->num_iso_packets);
        line_num(line, "length", transfer->length);
        // The sum of the packet lengths is traced beside the transfer's length, since the two can
        // differ: ten packets of 144 in a buffer of 1680 show 1440 and 1680.
        int sum = 0;
        for (int i = 0; i < transfer->num_iso_packets; ++i) sum += static_cast<int>(transfer->iso_packet_desc[i].length);
        line_num(line, "packet_bytes", sum);
        end_call(line, result);
    }
    return result;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.model == nullptr || transfer == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    // Asks for the cancellation only; the transfer stays in flight until a later event pass
    // delivers it, and must not be reused before then.
    const int result = model_cancel(*f.model, face_now_us(), transfer);
    f.wakeup.notify_all();  // a pass waiting on another thread sees when it comes back
    trace_line line;
    if (begin_call(line, "libusb_cancel_transfer")) {
        line_str(line, "transfer", pointer_text(transfer));
        end_call(line, result);
    }
    return result;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int* completed) {
    face_state& f = sim_face();
    std::unique_lock<std::mutex> guard(f.lock);
    if (f.model == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    device_model& m = *f.model;
    // The timeout is real time, not simulated, and a null tv means 60 seconds. A tv of 0 s and
    // 100000 us gives 100,000,000 ns; a zero timeout makes the call a poll that goes through the
    // loop once.
    const int64_t timeout_ns =
        tv == nullptr ? 60LL * 1000000000LL
                      : static_cast<int64_t>(tv->tv_sec) * 1000000000LL + static_cast<int64_t>(tv->tv_usec) * 1000LL;
    const int64_t deadline_ns = real_now_ns() + timeout_ns;
    // Once for the whole call, not for each turn of the loop: a cancelled transfer becomes visible
    // to passes after the one it was cancelled in.
    model_begin_pass(m);
    std::vector<model_completion> done;
    std::vector<int> hotplug_events;
    int signal_number = 0;
    for (;;) {
        // The device must be brought up to now first, because the steps below hand out what has
        // come due by the time it was last advanced to.
        model_advance(m, face_now_us());
        // The model reports a signal once, so the loop has to end in this same turn; another turn
        // would overwrite the number and lose it.
        signal_number = model_due_signal(m, face_now_us());
        model_take_due(m, done);
        if (done.empty()) {
            // An unplug waits until a turn finds nothing to deliver, so handlers of earlier
            // completions still meet a device that is there. The second take collects the
            // transfers the event itself completes.
            model_timed_events(m, face_now_us());
            model_take_due(m, done);
        }
        // Moved out under the lock, so that another pass does not report the same event again.
        hotplug_events.insert(hotplug_events.end(), m.hotplug_events.begin(), m.hotplug_events.end());
        m.hotplug_events.clear();
        if (!done.empty()) {
            // A late pass: the thread wakes that much later and finds
            // whatever has come due meanwhile as well.
            if (const int64_t late_us = model_take_late_pass_us(m, face_now_us(), done)) {
                // Released while asleep, so other threads can still submit and cancel during the
                // delay.
                guard.unlock();
                // The delay is simulated time and is divided by the speed: 5000 us at speed 2 is a
                // real sleep of 2,500,000 ns.
                std::this_thread::sleep_for(std::chrono::nanoseconds(
                    static_cast<int64_t>(static_cast<double>(late_us) * 1000.0 / m.time_base.speed)));
                guard.lock();
                model_advance(m, face_now_us());
                // Adds to done, so the completions taken before the sleep stay in front and order
                // is kept.
                model_take_due(m, done);
            }
        }
        if (!done.empty() || signal_number != 0 || !hotplug_events.empty()) break;
        // Tested after the device has been run, so even a flag set before the call lets one turn
        // deliver what is due.
        if (completed != nullptr && *completed != 0) break;
        const int64_t now_ns = real_now_ns();
        if (now_ns >= deadline_ns) break;
        // Sleeps to the deadline or the next device event, whichever is earlier. The event is in
        // simulated time and is converted to real time before the two are compared.
        int64_t wake_ns = deadline_ns;
        const int64_t next_us = model_next_event_us(m);
        if (next_us != INT64_MAX) wake_ns = std::min(wake_ns, time_base_real_ns_at(m.time_base, next_us));
        // When the next event is already due, the loop turns again without waiting. The wait
        // releases the lock, and an early or spurious wake does no harm because the whole state is
        // looked at again. real_now_ns must count on the steady clock for this deadline to hold.
        if (wake_ns > now_ns)
            f.wakeup.wait_until(guard, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake_ns)));
    }
    trace_line line;
    if (begin_call(line, "libusb_handle_events_timeout_completed")) {
        line_num(line, "timeout_us", timeout_ns / 1000);
        line_num(line, "delivered", static_cast<int64_t>(done.size()));
        end_call(line, 0);
    }
    // Traced as one group before any handler runs, while the lock is held, so the lines stand
    // ahead of the calls those handlers make.
    for (const model_completion& c : done) trace_completion(c);
    const int generation = m.generation;
    const bool still_unplugged = m.unplugged;
    // Hotplug callbacks first: a device that left is reported with the
    // transfers it failed; the callbacks may take the lock themselves.
    for (int event : hotplug_events) {
        // An earlier callback runs without the lock and may have called libusb_exit, which ends
        // the model.
        if (sim_face().model == nullptr) break;
        // A device that left and is already back has the older number: at generation 2 the left
        // event carries 1 and the arrival 2. While it is still unplugged, the left event carries
        // the current number.
        deliver_hotplug(guard, event,
                        event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT ? generation - (still_unplugged ? 0 : 1) : generation);
    }
    // The mutex is not recursive and handlers call libusb_submit_transfer, which takes it, so it
    // must be free before the signal and the handlers run.
    guard.unlock();

    // Raised on this thread before the completion handlers, so the program's signal handler has
    // run, unless blocked, by the time they do.
    if (signal_number != 0) raise(signal_number);
    const bool time_handlers = m.config.handler_cpu;
    for (const model_completion& c : done) {
        libusb_transfer* t = static_cast<libusb_transfer*>(c.key);
        apply_completion(t, c);
        // Read before the callback, because a handler may free the transfer itself when the flag
        // is clear, and the transfer must not be read after that.
        const bool free_after = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (t->callback != nullptr && time_handlers) {
            // Reset for this one callback; submissions made inside it add their time here.
            t_sim_in_handler_ns = 0;
            t_in_handler = true;
            const int64_t start = thread_cpu_ns();
            t->callback(t);
            // The whole callback, the simulation's share included. A handler of 12000 ns with two
            // submissions of 3000 ns adds 12000 to cpu_ns and 6000 to sim_ns, which leaves 6000
            // for the program's own code.
            const int64_t spent = thread_cpu_ns() - start;
            t_in_handler = false;
            std::lock_guard<std::mutex> relock(sim_face().lock);
            // Looked up again under the lock, because the callback may have ended the model with
            // libusb_exit.
            if (sim_face().model != nullptr) {
                handler_cost& h = sim_face().model->handlers;
                const int kind = c.endpoint == kSimPlaybackEndpoint ? 0 : 1;
                ++h.calls[kind];
                h.cpu_ns[kind] += spent;
                h.sim_ns += t_sim_in_handler_ns;
            }
        } else if (t->callback != nullptr) {
            t->callback(t);
        }
        // Goes through the normal call, so a transfer the callback resubmitted counts as still in
        // flight and is kept, not freed.
        if (free_after) libusb_free_transfer(t);
    }
    // 0 also for a timeout with nothing delivered; callers learn what happened from their
    // callbacks and from completed.
    return 0;
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    trace_line line;
    if (begin_call(line, "libusb_error_name")) {
        line_num(line, "code", errcode);
        end_call(line, 0);
    }
    return sim_error_name(errcode);
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    switch (capability) {
    case LIBUSB_CAP_HAS_HOTPLUG: {
        face_state& f = sim_face();
        std::lock_guard<std::mutex> guard(f.lock);
        // Before libusb_init there is no configuration to consult, and the answer is yes.
        return f.model == nullptr || f.model->config.hotplug ? 1 : 0;
    }
    case LIBUSB_CAP_HAS_CAPABILITY:
    case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
        return 1;
    default:
        return 0;
    }
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    // Null is passed through untouched and returned as it came.
    if (device != nullptr) ++reinterpret_cast<device_record*>(device)->references;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    unref_device(reinterpret_cast<device_record*>(device));
}

// As libusb: with LIBUSB_HOTPLUG_ENUMERATE the callback hears of a device
// already there before this returns; later arrivals and departures come
// from event handling.
int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int events, int flags, int vendor_id,
                                                 int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                                 void* user_data, libusb_hotplug_callback_handle* callback_handle) {
    // The two events libusb defines. A mask with other bits, an empty mask, an unknown flag, an ID
    // outside 0 to 0xffff that is not the wildcard, or a null callback is refused before the lock
    // is taken.
    constexpr int kAllEvents = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    const auto id_ok = [](int id) { return id == LIBUSB_HOTPLUG_MATCH_ANY || (id >= 0 && id <= 0xffff); };
    if (events == 0 || (events & ~kAllEvents) != 0 || (flags & ~LIBUSB_HOTPLUG_ENUMERATE) != 0 || !id_ok(vendor_id) ||
        !id_ok(product_id) || !(dev_class == LIBUSB_HOTPLUG_MATCH_ANY || (dev_class >= 0 && dev_class <= 0xff)) ||
        cb_fn == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    face_state& f = sim_face();
    std::unique_lock<std::mutex> guard(f.lock);
    if (f.model == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    // libusb without hotplug support on the platform refuses every registration.
    if (!f.model->config.hotplug) return LIBUSB_ERROR_NOT_SUPPORTED;
    // A local copy that stays valid while the lock is released below, when the shared list may
    // change.
    const hotplug_record record{next_hotplug_handle++, events, vendor_id, product_id, dev_class, cb_fn, user_data};
    hotplug_callbacks().push_back(record);
    // Written before the callback is first called, so that the callback can already find its own
    // handle there.
    if (callback_handle != nullptr) *callback_handle = record.handle;
    trace_line line;
    if (begin_call(line, "libusb_hotplug_register_callback")) {
        line_num(line, "events", events);
        line_num(line, "flags", flags);
        end_call(line, 0);
    }
    // The filters apply here as they do in event handling: a callback registered for departures
    // only is not called now.
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) != 0 && model_device_present(*f.model, face_now_us()) &&
        hotplug_matches(record, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        device_record* device = new device_record{1, f.model->generation};
        guard.unlock();
        const int done = cb_fn(kDefaultContextToken, reinterpret_cast<libusb_device*>(device),
                               LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data);
        guard.lock();
        // Non-zero means the callback is finished, as in deliver_hotplug. The registration still
        // returns 0, although its handle no longer matches anything.
        if (done != 0) remove_hotplug(record.handle);
        unref_device(device);
    }
    return 0;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle callback_handle) {
    face_state& f = sim_face();
    std::lock_guard<std::mutex> guard(f.lock);
    // Done whether or not a model runs; the trace line below is written only with one.
    remove_hotplug(callback_handle);
    trace_line line;
    if (begin_call(line, "libusb_hotplug_deregister_callback")) end_call(line, 0);
}

}  // extern "C"
