/*
 * Sends GLib's structured log records into the program's log. forward_glib_log installs
 * write_record as GLib's writer. Each record's GLib level is mapped by level_of, and records below
 * the program's minimum level are dropped. Otherwise the record's domain and message are taken
 * from its fields and written through log::write.
 */
#include "desktop/shell/glib_log.hpp"

#include "core/log.hpp"

#include <glib.h>

#include <cstring>
#include <string_view>

namespace kestrovane::desktop::shell {
namespace {

// The tests run from the most severe group down, so a flag set holding several bits gets the
// highest of them.
log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    const log::Level level = level_of(flags);
    // Disabled levels return before any field is scanned, and they still count as handled, so GLib
    // prints nothing of its own.
    if (!log::enabled(level)) return G_LOG_WRITER_HANDLED;
    std::string_view domain = "glib";
    std::string_view message;
    // A record without a GLIB_DOMAIN field is logged under "glib". One without a MESSAGE field has
    // an empty message. If a key appears twice, the later field wins.
    for (gsize i = 0; i < count; ++i) {
        if (fields[i].value == nullptr || fields[i].length != -1) continue;  // only NUL-ended texts
        const auto* value = static_cast<const char*>(fields[i].value);
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = value;
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = value;
    }
    log::write(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_log() { g_log_set_writer_func(&write_record, nullptr, nullptr); }

}  // namespace kestrovane::desktop::shell
