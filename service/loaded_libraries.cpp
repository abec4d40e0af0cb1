/*
 * Loads three shared libraries at run time and fills tables of typed function pointers from them.
 * Each opener gives once a lambda that passes its file names and symbol-to-field pairs to
 * open_library, which looks the symbols up and stores each address through a symbol_slot. once
 * keeps the outcome, so a failed load is as lasting as a good one and is not tried again in the
 * same process. Callers get a pointer to a static table only when all its listed symbols were
 * found, so one null check covers every listed function.
 */
#include "service/loaded_libraries.hpp"

#include <dlfcn.h>
#include <initializer_list>

namespace {

// One function of a library: its name and where its address goes, typed.
struct symbol_slot {
    // Function is deduced from the field's own pointer type, which lets slots of different
    // signatures share one list. The lambda captures nothing, so it converts to the plain pointer
    // in assign yet still knows the type to cast to. The compiler cannot tell whether name belongs
    // to the field: a swapped pair compiles and later calls a function through the wrong
    // signature.
    template <typename Function>
    symbol_slot(const char* symbol, Function* target)
        : name(symbol), place(target), assign([](void* to, void* address) {
              *static_cast<Function*>(to) = reinterpret_cast<Function>(address);
          })
    {
    }
    // Borrowed, not copied: the string must outlive the slot, as the literals below do.
    const char* name;
    // The table field's address with its type erased; only assign, made for the same Function, may
    // write through it.
    void* place;
    void (*assign)(void* to, void* address);
};

// Opens the first of names that exists and fills every slot; false with the reason in *failure.
bool open_library(std::initializer_list<const char*> names, std::initializer_list<symbol_slot> slots,
                  std::string* failure)
{
    void* handle = nullptr;
    for (const char* name : names) {
        // RTLD_NOW resolves the library's own undefined functions here, so an unmet dependency
        // fails now and not at some later call. RTLD_LOCAL keeps its symbols out of the lookup for
        // libraries loaded afterwards.
        if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) {
            break;
        }
    }
    if (handle == nullptr) {
        // dlerror tells of the latest failure: with libsqlite3.so.0 and libsqlite3.so both absent,
        // the text concerns the second. names must not be empty, as its first entry stands in when
        // there is no text.
        const char* why = dlerror();
        *failure = why != nullptr ? why : *names.begin();
        return false;
    }
    for (const symbol_slot& slot : slots) {
        void* address = dlsym(handle, slot.name);
        if (address == nullptr) {
            *failure = std::string(*names.begin()) + " lacks " + slot.name;
            // Slots before the missing one are already filled, but once then answers null, so no
            // caller receives the partial table.
            return false;
        }
        slot.assign(slot.place, address);
    }
    // The handle is dropped without dlclose on purpose of lifetime: the library stays mapped, and
    // the stored addresses hold until the process ends.
    return true;
}

// A library opened at its first use; the same answer every time after.
template <typename Library, typename Open> const Library* once(Library& library, std::string* error, Open open)
{
    // Each opener's lambda is a type of its own, so these statics are separate for each library: a
    // missing libmosquitto leaves the answer for SQLite alone. They are read and written without a
    // lock, so first calls for one library must not overlap.
    static std::string failure;
    static bool opened = false;
    static bool tried = false;
    if (!tried) {
        // Set before open runs, so that even an open that throws is not repeated.
        tried = true;
        opened = open(&failure);
    }
    // error may be null, and is left untouched on success.
    if (!opened && error != nullptr) {
        *error = failure;
    }
    return opened ? &library : nullptr;
}

} // namespace

const mosquitto_library* open_mosquitto(std::string* error)
{
    // Static, so the lambda reaches it without a capture and the returned pointer stays good. It
    // starts zeroed: a field added to the struct but not paired below stays null.
    static mosquitto_library l{};
    return once(l, error, [](std::string* failure) {
        bool ok = open_library({"libmosquitto.so.1", "libmosquitto.so"},
                               {{"mosquitto_lib_init", &l.lib_init},
                                {"mosquitto_new", &l.create},
                                {"mosquitto_destroy", &l.destroy},
                                {"mosquitto_username_pw_set", &l.username_pw_set},
                                {"mosquitto_will_set", &l.will_set},
                                {"mosquitto_tls_set", &l.tls_set},
                                {"mosquitto_connect_async", &l.connect_async},
                                {"mosquitto_reconnect_async", &l.reconnect_async},
                                {"mosquitto_connect_bind_v5", &l.connect_bind_v5},
                                {"mosquitto_int_option", &l.int_option},
                                {"mosquitto_property_add_int32", &l.property_add_int32},
                                {"mosquitto_property_free_all", &l.property_free_all},
                                {"mosquitto_disconnect", &l.disconnect},
                                {"mosquitto_publish", &l.publish},
                                {"mosquitto_subscribe", &l.subscribe},
                                {"mosquitto_socket", &l.socket},
                                {"mosquitto_want_write", &l.want_write},
                                {"mosquitto_loop_read", &l.loop_read},
                                {"mosquitto_loop_write", &l.loop_write},
                                {"mosquitto_loop_misc", &l.loop_misc},
                                {"mosquitto_connect_callback_set", &l.connect_callback_set},
                                {"mosquitto_disconnect_callback_set", &l.disconnect_callback_set},
                                {"mosquitto_message_callback_set", &l.message_callback_set},
                                {"mosquitto_strerror", &l.strerror},
                                {"mosquitto_connack_string", &l.connack_string},
                                {"mosquitto_reason_string", &l.reason_string}},
                               failure);
        // libmosquitto needs this before its other functions. Here it runs once, before any caller
        // holds the table, and is skipped on failure, when the pointer may still be null.
        if (ok) {
            l.lib_init();
        }
        return ok;
    });
}

const microhttpd_library* open_microhttpd(std::string* error)
{
    static microhttpd_library l{};
    // No initialising call follows the lookup, so the result of open_library is the whole answer.
    return once(l, error, [](std::string* failure) {
        return open_library({"libmicrohttpd.so.12", "libmicrohttpd.so"},
                            {{"MHD_start_daemon", &l.start_daemon},
                             {"MHD_stop_daemon", &l.stop_daemon},
                             {"MHD_get_fdset2", &l.get_fdset2},
                             {"MHD_get_timeout", &l.get_timeout},
                             {"MHD_run_from_select", &l.run_from_select},
                             {"MHD_create_response_from_buffer", &l.create_response_from_buffer},
                             {"MHD_add_response_header", &l.add_response_header},
                             {"MHD_queue_response", &l.queue_response},
                             {"MHD_destroy_response", &l.destroy_response},
                             {"MHD_create_response_from_callback", &l.create_response_from_callback},
                             {"MHD_get_connection_values", &l.get_connection_values},
                             {"MHD_get_connection_info", &l.get_connection_info},
                             {"MHD_suspend_connection", &l.suspend_connection},
                             {"MHD_resume_connection", &l.resume_connection}},
                            failure);
    });
}

const sqlite_library* open_sqlite(std::string* error)
{
    static sqlite_library l{};
    return once(l, error, [](std::string* failure) {
        // All pairs are required: a library lacking just one of these functions counts as not
        // opened.
        return open_library({"libsqlite3.so.0", "libsqlite3.so"},
                            {{"sqlite3_open_v2", &l.open_v2},
                             {"sqlite3_close_v2", &l.close_v2},
                             {"sqlite3_exec", &l.exec},
                             {"sqlite3_prepare_v2", &l.prepare_v2},
                             {"sqlite3_finalize", &l.finalize},
                             {"sqlite3_step", &l.step},
                             {"sqlite3_reset", &l.reset},
                             {"sqlite3_clear_bindings", &l.clear_bindings},
                             {"sqlite3_bind_int64", &l.bind_int64},
                             {"sqlite3_bind_double", &l.bind_double},
                             {"sqlite3_bind_text", &l.bind_text},
                             {"sqlite3_bind_blob", &l.bind_blob},
                             {"sqlite3_bind_null", &l.bind_null},
                             {"sqlite3_column_type", &l.column_type},
                             {"sqlite3_column_int64", &l.column_int64},
                             {"sqlite3_column_double", &l.column_double},
                             {"sqlite3_column_text", &l.column_text},
                             {"sqlite3_column_blob", &l.column_blob},
                             {"sqlite3_column_bytes", &l.column_bytes},
                             {"sqlite3_errmsg", &l.errmsg},
                             {"sqlite3_extended_errcode", &l.extended_errcode},
                             {"sqlite3_busy_timeout", &l.busy_timeout},
                             {"sqlite3_free", &l.free},
                             {"sqlite3_get_autocommit", &l.get_autocommit}},
                            failure);
    });
}
