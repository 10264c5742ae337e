// Reads one text as a record with a field of every kind. A record that was read must come back
// whole when written in both forms and read again; a refusal must say where reading stopped.

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace {

using namespace kestrovane::json;

struct Record {
    std::uint64_t id = 0;
    std::string title;
    std::optional<std::string> note;
    bool flag = false;
    bool operator==(const Record&) const = default;
};

Result<Record> read_record(Reader& reader) {
    static const std::array<Field<Record>, 4> fields{
        u64_field("id", &Record::id),
        string_field("title", &Record::title),
        optional_string_field("note", &Record::note),
        bool_field("flag", &Record::flag, false),
    };
    return read_fields(reader, "struct Record", "struct Record with 4 elements", fields, Record{}, ShortArray::Refused);
}

std::string written(const Record& record, bool as_object) {
    Writer w;
    if (as_object) {
        w.begin_object().key("id").number(record.id).key("title").string(record.title);
        w.key("note").optional_string(record.note).key("flag").boolean(record.flag).end_object();
    } else {
        w.begin_array().number(record.id).string(record.title).optional_string(record.note).boolean(record.flag);
        w.end_array();
    }
    return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = read_document<Record>(text, read_record);
    if (!record) {
        if (!record.error().position || record.error().position->column > size) std::abort();
        return 0;
    }
    for (const bool as_object : {true, false}) {
        const auto again = read_document<Record>(written(*record, as_object), read_record);
        if (!again || *again != *record) std::abort();
    }
    return 0;
}
