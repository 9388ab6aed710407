// libpulse, opened at run time rather than linked, so that the package loads
// on a machine without it (a container running an app's tests) and a call
// there fails with an error that says what is missing. Every file of the
// module includes this instead of <pulse/pulseaudio.h>: each pa_ function it
// calls goes through the table that Load() fills.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

// Every libpulse function the module calls.
#define MIXER_TRIM_PULSE_FUNCTIONS(X)        \
  X(pa_strerror);                            \
  X(pa_mainloop_new);                        \
  X(pa_mainloop_free);                       \
  X(pa_mainloop_get_api);                    \
  X(pa_mainloop_prepare);                    \
  X(pa_mainloop_poll);                       \
  X(pa_mainloop_dispatch);                   \
  X(pa_mainloop_wakeup);                     \
  X(pa_context_new);                         \
  X(pa_context_unref);                       \
  X(pa_context_connect);                     \
  X(pa_context_disconnect);                  \
  X(pa_context_get_state);                   \
  X(pa_context_errno);                       \
  X(pa_context_set_subscribe_callback);      \
  X(pa_context_subscribe);                   \
  X(pa_context_get_server_info);             \
  X(pa_context_get_sink_info_list);          \
  X(pa_context_get_sink_input_info_list);    \
  X(pa_context_get_source_info_list);        \
  X(pa_context_set_sink_volume_by_index);    \
  X(pa_context_set_sink_mute_by_index);      \
  X(pa_context_set_source_volume_by_index);  \
  X(pa_context_set_source_mute_by_index);    \
  X(pa_context_get_client_info_list);        \
  X(pa_context_set_sink_input_volume);       \
  X(pa_context_set_sink_input_mute);         \
  X(pa_operation_unref);                     \
  X(pa_operation_get_state);                 \
  X(pa_operation_cancel);                    \
  X(pa_proplist_gets);                       \
  X(pa_cvolume_valid);                       \
  X(pa_cvolume_set);                         \
  X(pa_cvolume_scale);                       \
  X(pa_proplist_new);                        \
  X(pa_proplist_free);                       \
  X(pa_proplist_sets);                       \
  X(pa_stream_new_with_proplist);            \
  X(pa_stream_unref);                        \
  X(pa_stream_disconnect);                   \
  X(pa_stream_connect_record);               \
  X(pa_stream_set_monitor_stream);           \
  X(pa_stream_set_read_callback);            \
  X(pa_stream_set_state_callback);           \
  X(pa_stream_get_state);                    \
  X(pa_stream_peek);                         \
  X(pa_stream_drop);                         \
  X(pa_context_get_sink_info_by_name);       \
  X(pa_context_get_source_info_by_name);     \
  X(pa_context_get_source_output_info_list); \
  X(pa_context_set_source_output_volume);    \
  X(pa_context_set_source_output_mute);      \
  X(pa_context_move_sink_input_by_index);    \
  X(pa_context_move_source_output_by_index); \
  X(pa_context_set_default_sink);            \
  X(pa_context_set_default_source);

namespace mixer_trim {
namespace libpulse {

// The table holds one pointer per name in the list above. As a global it starts with null
// pointers, and Open() fills a local copy and assigns it only when every name resolved, so the
// pointers are either all null or all set. Nothing tests a pointer at the point of call, so Load()
// must have answered true before the first pa_ call.
struct Table {
// The type comes from the header's own declaration: X(pa_strerror) becomes a member pa_strerror of
// type const char* (*)(int). decltype does not evaluate its operand, so no symbol is needed at
// link time. The leading :: picks the global function, not the member of the same name. The
// semicolon comes from the list.
#define MIXER_TRIM_PULSE_POINTER(name) decltype(&::name) name
  // This must expand before the macros below are defined. Afterwards each name would already be
  // replaced by its ::mixer_trim::libpulse::table form, which cannot be a member name. The loader
  // skips those macros for the same reason, as it needs the plain names in found.name.
  MIXER_TRIM_PULSE_FUNCTIONS(MIXER_TRIM_PULSE_POINTER)
#undef MIXER_TRIM_PULSE_POINTER
};

// Filled once by the first Load() that finds the library; never emptied, since
// the library is never closed (its threads and atexit handlers may outlive us).
extern Table table;

// The library's soname, the one every distribution ships.
constexpr const char* kSoname = "libpulse.so.0";

// Opens the library and resolves the table, once per process; true when every
// function was found. Otherwise `why` (when given) says what was missing,
// the same text every time. Safe from any thread.
bool Load(std::string* why = nullptr);

}  // namespace libpulse
}  // namespace mixer_trim

// From here on a call such as pa_context_new(...) goes through the table.
#ifndef MIXER_TRIM_LIBPULSE_LOADER
#define pa_strerror ::mixer_trim::libpulse::table.pa_strerror
// A new function needs two entries. With only the list entry, calls refer to the library's symbol
// directly and need linking again; with only the macro, Table has no such member and the call does
// not compile. The name at the end of each macro is not expanded a second time, so the macro may
// contain itself.
#define pa_mainloop_new ::mixer_trim::libpulse::table.pa_mainloop_new
#define pa_mainloop_free ::mixer_trim::libpulse::table.pa_mainloop_free
#define pa_mainloop_get_api ::mixer_trim::libpulse::table.pa_mainloop_get_api
// One turn of the loop is prepare, poll, dispatch, in that order; callbacks run inside dispatch,
// on the thread that turns the loop.
#define pa_mainloop_prepare ::mixer_trim::libpulse::table.pa_mainloop_prepare
#define pa_mainloop_poll ::mixer_trim::libpulse::table.pa_mainloop_poll
#define pa_mainloop_dispatch ::mixer_trim::libpulse::table.pa_mainloop_dispatch
// Unlike the other loop calls, this one is meant for other threads: it ends a poll that is
// waiting.
#define pa_mainloop_wakeup ::mixer_trim::libpulse::table.pa_mainloop_wakeup
#define pa_context_new ::mixer_trim::libpulse::table.pa_context_new
#define pa_context_unref ::mixer_trim::libpulse::table.pa_context_unref
#define pa_context_connect ::mixer_trim::libpulse::table.pa_context_connect
#define pa_context_disconnect ::mixer_trim::libpulse::table.pa_context_disconnect
#define pa_context_get_state ::mixer_trim::libpulse::table.pa_context_get_state
#define pa_context_errno ::mixer_trim::libpulse::table.pa_context_errno
// Subscribing picks the kinds of event the server sends, and this callback receives them, so both
// calls are needed.
#define pa_context_set_subscribe_callback ::mixer_trim::libpulse::table.pa_context_set_subscribe_callback
#define pa_context_subscribe ::mixer_trim::libpulse::table.pa_context_subscribe
#define pa_context_get_server_info ::mixer_trim::libpulse::table.pa_context_get_server_info
// A list request returns at once and its callback runs later, once per entry and then once more
// with a nonzero eol and no entry. An entry's strings last only for that callback, so what is kept
// must be copied.
#define pa_context_get_sink_info_list ::mixer_trim::libpulse::table.pa_context_get_sink_info_list
#define pa_context_get_sink_input_info_list ::mixer_trim::libpulse::table.pa_context_get_sink_input_info_list
#define pa_context_get_source_info_list ::mixer_trim::libpulse::table.pa_context_get_source_info_list
#define pa_context_set_sink_volume_by_index ::mixer_trim::libpulse::table.pa_context_set_sink_volume_by_index
#define pa_context_set_sink_mute_by_index ::mixer_trim::libpulse::table.pa_context_set_sink_mute_by_index
#define pa_context_set_source_volume_by_index ::mixer_trim::libpulse::table.pa_context_set_source_volume_by_index
#define pa_context_set_source_mute_by_index ::mixer_trim::libpulse::table.pa_context_set_source_mute_by_index
#define pa_context_get_client_info_list ::mixer_trim::libpulse::table.pa_context_get_client_info_list
#define pa_context_set_sink_input_volume ::mixer_trim::libpulse::table.pa_context_set_sink_input_volume
#define pa_context_set_sink_input_mute ::mixer_trim::libpulse::table.pa_context_set_sink_input_mute
// The caller owns the operation that a request returns and must release it, even after it has
// finished.
#define pa_operation_unref ::mixer_trim::libpulse::table.pa_operation_unref
#define pa_operation_get_state ::mixer_trim::libpulse::table.pa_operation_get_state
// After a cancel the callback no longer runs, so its userdata may go, but the server may still
// carry out the request.
#define pa_operation_cancel ::mixer_trim::libpulse::table.pa_operation_cancel
// Answers null when the key is absent; otherwise the text belongs to the property list and lasts
// no longer than it.
#define pa_proplist_gets ::mixer_trim::libpulse::table.pa_proplist_gets
#define pa_cvolume_valid ::mixer_trim::libpulse::table.pa_cvolume_valid
#define pa_cvolume_set ::mixer_trim::libpulse::table.pa_cvolume_set
// Scales the loudest channel to the given level and the others in proportion: 65536 and 32768
// scaled to 32768 become 32768 and 16384. When all channels are silent there is no proportion to
// keep, and each gets the level.
#define pa_cvolume_scale ::mixer_trim::libpulse::table.pa_cvolume_scale
#define pa_proplist_new ::mixer_trim::libpulse::table.pa_proplist_new
#define pa_proplist_free ::mixer_trim::libpulse::table.pa_proplist_free
#define pa_proplist_sets ::mixer_trim::libpulse::table.pa_proplist_sets
#define pa_stream_new_with_proplist ::mixer_trim::libpulse::table.pa_stream_new_with_proplist
#define pa_stream_unref ::mixer_trim::libpulse::table.pa_stream_unref
#define pa_stream_disconnect ::mixer_trim::libpulse::table.pa_stream_disconnect
#define pa_stream_connect_record ::mixer_trim::libpulse::table.pa_stream_connect_record
// Limits a recording of a sink's monitor to one sink input; it must be called before
// pa_stream_connect_record, and fails on a stream already connected.
#define pa_stream_set_monitor_stream ::mixer_trim::libpulse::table.pa_stream_set_monitor_stream
#define pa_stream_set_read_callback ::mixer_trim::libpulse::table.pa_stream_set_read_callback
#define pa_stream_set_state_callback ::mixer_trim::libpulse::table.pa_stream_set_state_callback
#define pa_stream_get_state ::mixer_trim::libpulse::table.pa_stream_get_state
// Null data with a length of zero means nothing is buffered, and then there is nothing to drop.
// Null data with a nonzero length is a hole, which must be dropped like real data or the read
// position stays where it is.
#define pa_stream_peek ::mixer_trim::libpulse::table.pa_stream_peek
#define pa_stream_drop ::mixer_trim::libpulse::table.pa_stream_drop
#define pa_context_get_sink_info_by_name ::mixer_trim::libpulse::table.pa_context_get_sink_info_by_name
#define pa_context_get_source_info_by_name ::mixer_trim::libpulse::table.pa_context_get_source_info_by_name
// Source outputs are the recording streams, as sink inputs are the playing ones; their indexes are
// counted separately, so one number can name a stream of each kind.
#define pa_context_get_source_output_info_list ::mixer_trim::libpulse::table.pa_context_get_source_output_info_list
#define pa_context_set_source_output_volume ::mixer_trim::libpulse::table.pa_context_set_source_output_volume
#define pa_context_set_source_output_mute ::mixer_trim::libpulse::table.pa_context_set_source_output_mute
#define pa_context_move_sink_input_by_index ::mixer_trim::libpulse::table.pa_context_move_sink_input_by_index
#define pa_context_move_source_output_by_index ::mixer_trim::libpulse::table.pa_context_move_source_output_by_index
// The default is set by device name, whereas the two moves above take the indexes of stream and
// device.
#define pa_context_set_default_sink ::mixer_trim::libpulse::table.pa_context_set_default_sink
#define pa_context_set_default_source ::mixer_trim::libpulse::table.pa_context_set_default_source
#endif
