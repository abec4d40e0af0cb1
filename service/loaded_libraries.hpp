// libmosquitto, libmicrohttpd and SQLite, opened only by a service that bridges,
// serves metrics or keeps a history: a one-shot command starts without them and
// their TLS stacks, which would cost every run time and memory for nothing.
#pragma once

#include <mosquitto.h>
#include <microhttpd.h>
#include <sqlite3.h>

#include <string>

// Function pointers into libmosquitto. The operand of decltype is never evaluated, so the header
// supplies each signature without the program having to link to the library.
struct mosquitto_library {
    decltype(&::mosquitto_lib_init) lib_init;
    decltype(&::mosquitto_new) create;
    decltype(&::mosquitto_destroy) destroy;
    decltype(&::mosquitto_username_pw_set) username_pw_set;
    decltype(&::mosquitto_will_set) will_set;
    decltype(&::mosquitto_tls_set) tls_set;
    decltype(&::mosquitto_connect_async) connect_async;
    decltype(&::mosquitto_reconnect_async) reconnect_async;
    decltype(&::mosquitto_connect_bind_v5) connect_bind_v5;
    decltype(&::mosquitto_int_option) int_option;
    // Builds up a property list, such as connect_bind_v5 accepts; the list is released with
    // property_free_all.
    decltype(&::mosquitto_property_add_int32) property_add_int32;
    decltype(&::mosquitto_property_free_all) property_free_all;
    decltype(&::mosquitto_disconnect) disconnect;
    decltype(&::mosquitto_publish) publish;
    decltype(&::mosquitto_subscribe) subscribe;
    // With the four fields after it, this lets a caller drive the client from its own poll loop:
    // wait on the socket, for writing only while want_write says so, and call loop_misc regularly
    // to keep the connection alive.
    decltype(&::mosquitto_socket) socket;
    decltype(&::mosquitto_want_write) want_write;
    decltype(&::mosquitto_loop_read) loop_read;
    decltype(&::mosquitto_loop_write) loop_write;
    decltype(&::mosquitto_loop_misc) loop_misc;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&::mosquitto_message_callback_set) message_callback_set;
    // The three text functions take different codes: strerror the library's own results,
    // connack_string the connection answers before MQTT 5, reason_string the MQTT 5 reason codes.
    decltype(&::mosquitto_strerror) strerror;
    decltype(&::mosquitto_connack_string) connack_string;
    decltype(&::mosquitto_reason_string) reason_string;
};

// Signatures come from the header, as in mosquitto_library; the same holds for sqlite_library.
struct microhttpd_library {
    decltype(&::MHD_start_daemon) start_daemon;
    decltype(&::MHD_stop_daemon) stop_daemon;
    // Used with get_timeout and run_from_select when the caller's own select loop serves the
    // daemon.
    decltype(&::MHD_get_fdset2) get_fdset2;
    decltype(&::MHD_get_timeout) get_timeout;
    decltype(&::MHD_run_from_select) run_from_select;
    decltype(&::MHD_create_response_from_buffer) create_response_from_buffer;
    decltype(&::MHD_add_response_header) add_response_header;
    decltype(&::MHD_queue_response) queue_response;
    // Gives up the creator's reference; a queued response keeps its own until it is sent.
    decltype(&::MHD_destroy_response) destroy_response;
    decltype(&::MHD_create_response_from_callback) create_response_from_callback;
    decltype(&::MHD_get_connection_values) get_connection_values;
    decltype(&::MHD_get_connection_info) get_connection_info;
    decltype(&::MHD_suspend_connection) suspend_connection;
    decltype(&::MHD_resume_connection) resume_connection;
};

// Statements and connections from these functions must go back through the same table, to finalize
// and close_v2.
struct sqlite_library {
    decltype(&::sqlite3_open_v2) open_v2;
    decltype(&::sqlite3_close_v2) close_v2;
    decltype(&::sqlite3_exec) exec;
    decltype(&::sqlite3_prepare_v2) prepare_v2;
    decltype(&::sqlite3_finalize) finalize;
    decltype(&::sqlite3_step) step;
    decltype(&::sqlite3_reset) reset;
    // Separate from reset, which leaves the old bindings in place.
    decltype(&::sqlite3_clear_bindings) clear_bindings;
    decltype(&::sqlite3_bind_int64) bind_int64;
    decltype(&::sqlite3_bind_double) bind_double;
    decltype(&::sqlite3_bind_text) bind_text;
    decltype(&::sqlite3_bind_blob) bind_blob;
    decltype(&::sqlite3_bind_null) bind_null;
    decltype(&::sqlite3_column_type) column_type;
    decltype(&::sqlite3_column_int64) column_int64;
    decltype(&::sqlite3_column_double) column_double;
    // The text or blob belongs to the statement and is gone after the next step, reset or
    // finalize, so copy what must last.
    decltype(&::sqlite3_column_text) column_text;
    decltype(&::sqlite3_column_blob) column_blob;
    decltype(&::sqlite3_column_bytes) column_bytes;
    decltype(&::sqlite3_errmsg) errmsg;
    decltype(&::sqlite3_extended_errcode) extended_errcode;
    decltype(&::sqlite3_busy_timeout) busy_timeout;
    // For memory SQLite allocated, such as the error text from exec; not the C library's free.
    decltype(&::sqlite3_free) free;
    // Zero while a transaction is open, which shows whether an error has already rolled it back.
    decltype(&::sqlite3_get_autocommit) get_autocommit;
};

// The library, opened and initialised once; null with the reason in *error.
const mosquitto_library* open_mosquitto(std::string* error);
const microhttpd_library* open_microhttpd(std::string* error);
// As with the other two, the table is static: the caller must not delete it.
const sqlite_library* open_sqlite(std::string* error);
