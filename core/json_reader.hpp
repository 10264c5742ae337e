#pragma once
// A strict JSON reader for records that come from outside (service replies, the settings file).
// It reads straight into the caller's records instead of building a tree, so that it can refuse
// what a general parser silently accepts: a key given twice, a byte-order mark, a number that
// is not an exact unsigned integer where one is wanted, text that is not UTF-8, nesting deeper
// than max_depth. Errors name what went wrong and where the reader stopped, e.g.
//   invalid type: null, expected struct LatestVersionResponse at line 1 column 4
// A record is read as an object (members by exact key, unknown members read and dropped) or as an
// array of its field values in declaration order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovane::json {

// Lines count from 1; the column is the number of bytes of the line up to the stopping point.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

struct Error {
    std::string message;
    // Where the reader stopped; none while a record-level error has not been placed yet.
    std::optional<Position> position;

    // The message, followed by " at line L column C" when the error has a position.
    std::string text() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// Arrays and objects may nest this deep less one; the next level is refused.
inline constexpr std::size_t max_depth = 128;

// Errors a record's reader raises itself; the record reader places them where it stopped.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_length(std::size_t length, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Values. `expected` names what the caller wanted in an invalid-type error ("a string", ...).
    Result<std::string> read_string(std::string_view expected = "a string");
    Result<std::optional<std::string>> read_optional_string();  // null or a string
    // An integer 0 to 2^64-1 without fraction or exponent. A negative integer is an invalid value,
    // a number with a fraction or an exponent, or a larger one, an invalid type (floating point).
    Result<std::uint64_t> read_u64(std::string_view expected = "u64");
    Result<bool> read_bool();
    // True for null (and then reads it); false, reading nothing, for anything else.
    Result<bool> read_null_if_present();
    // One of `names`, written as that string or as an object whose one member has that key and
    // the value null. Gives the index into `names`.
    Result<std::size_t> read_unit_variant(std::span<const std::string_view> names);
    // Reads any well-formed value and drops it.
    Result<void> skip_value();

    // Reads an object or an array as a record. In `on_object` the reader walks the members with
    // next_key() and reads each value; in `on_array` it walks the elements with next_element().
    // An error the callbacks raise themselves (missing field, ...) is placed where reading stopped.
    template <typename T>
    Result<T> read_record(std::string_view expected, const std::function<Result<T>(Reader&)>& on_object,
                          const std::function<Result<T>(Reader&)>& on_array);
    // Reads an array, its elements walked by `on_elements` through next_element().
    Result<void> read_array(std::string_view expected, const std::function<Result<void>(Reader&)>& on_elements);

    // The next member's key (the colon is read with its value), or none at the closing brace.
    Result<std::optional<std::string>> next_key();
    // Whether another element follows (false at the closing bracket).
    Result<bool> next_element();

    // After the value only white space may follow.
    Result<void> finish();

    // The error, placed where the reader now stands unless it has a position already.
    Error place(Error error) const;

private:
    enum class Compound { Object, Array };

    std::optional<unsigned char> peek() const;
    std::optional<unsigned char> peek_after_white_space();
    Position position_of(std::size_t index) const;
    Error syntax_error(std::string_view message) const;       // where the last byte was read
    Error peek_syntax_error(std::string_view message) const;  // at the byte not yet read

    Result<void> expect_colon_if_pending();
    Result<void> read_ident(std::string_view rest);
    Result<std::string> read_string_body();
    Result<void> read_escape(std::string& out);
    Result<std::uint32_t> read_hex4();
    Error invalid_type_here(std::string_view expected);

    // The number at the current position: an unsigned or negative integer, or floating point.
    struct Number {
        enum class Kind { Unsigned, Negative, Float } kind;
        std::uint64_t unsigned_value = 0;
        std::int64_t negative_value = 0;
        double float_value = 0;
    };
    Result<Number> read_number();
    // Reads past the number at the current position; true when it has a fraction or an exponent.
    Result<bool> lex_number();
    static std::string describe(const Number& number);

    Result<Compound> begin(std::string_view expected, bool accept_object, bool accept_array);
    Result<void> end(Compound compound);
    Result<void> enter();  // one level deeper, refused past max_depth
    void leave() { --depth_; }

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t depth_ = 0;
    bool colon_pending_ = false;
    bool first_ = false;  // no member or element read yet in the innermost compound
};

template <typename T>
Result<T> Reader::read_record(std::string_view expected, const std::function<Result<T>(Reader&)>& on_object,
                              const std::function<Result<T>(Reader&)>& on_array) {
    const auto compound = begin(expected, true, true);
    if (!compound) return std::unexpected(compound.error());
    Result<T> record = *compound == Compound::Object ? on_object(*this) : on_array(*this);
    // The closing bracket is looked for even after a failure, so that the error is placed after it.
    const Result<void> closed = end(*compound);
    if (!record) return std::unexpected(place(std::move(record.error())));
    if (!closed) return std::unexpected(closed.error());
    return record;
}

// One field of a record: its key, how its value is read into the record, and whether the record
// needs it (an absent optional member leaves the record's default value).
template <typename T>
struct Field {
    std::string_view key;
    std::function<Result<void>(Reader&, T&)> read;
    bool required = true;
};

template <typename T>
Field<T> string_field(std::string_view key, std::string T::*member, bool required = true) {
    return {key,
            [member](Reader& r, T& record) -> Result<void> {
                auto value = r.read_string();
                if (!value) return std::unexpected(value.error());
                record.*member = std::move(*value);
                return {};
            },
            required};
}

template <typename T>
Field<T> optional_string_field(std::string_view key, std::optional<std::string> T::*member) {
    return {key,
            [member](Reader& r, T& record) -> Result<void> {
                auto value = r.read_optional_string();
                if (!value) return std::unexpected(value.error());
                record.*member = std::move(*value);
                return {};
            },
            false};
}

template <typename T>
Field<T> u64_field(std::string_view key, std::uint64_t T::*member) {
    return {key, [member](Reader& r, T& record) -> Result<void> {
                auto value = r.read_u64();
                if (!value) return std::unexpected(value.error());
                record.*member = *value;
                return {};
            }};
}

template <typename T>
Field<T> bool_field(std::string_view key, bool T::*member, bool required = true) {
    return {key,
            [member](Reader& r, T& record) -> Result<void> {
                auto value = r.read_bool();
                if (!value) return std::unexpected(value.error());
                record.*member = *value;
                return {};
            },
            required};
}

// What a record reader does where the record's array form ends early.
enum class ShortArray {
    Refused,        // invalid length, naming `length_text`
    TakesDefaults,  // the remaining fields keep the values of `defaults`
};

// Reads a record of `fields` in either form, starting from `defaults`. `type_text` is what an
// invalid-type error expected ("struct Announcement"), `length_text` what a short array form
// expected ("struct Announcement with 8 elements").
template <typename T, std::size_t N>
Result<T> read_fields(Reader& reader, std::string_view type_text, std::string_view length_text,
                      const std::array<Field<T>, N>& fields, T defaults, ShortArray short_array) {
    const std::function<Result<T>(Reader&)> on_object = [&](Reader& r) -> Result<T> {
        T record = defaults;
        std::array<bool, N> seen{};
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            std::size_t i = 0;
            while (i < N && fields[i].key != **key) ++i;
            if (i == N) {
                if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
                continue;
            }
            if (seen[i]) return std::unexpected(duplicate_field(fields[i].key));
            seen[i] = true;
            if (auto read = fields[i].read(r, record); !read) return std::unexpected(read.error());
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].key));
        }
        return record;
    };
    const std::function<Result<T>(Reader&)> on_array = [&](Reader& r) -> Result<T> {
        T record = defaults;
        for (std::size_t i = 0; i < N; ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (short_array == ShortArray::TakesDefaults) break;
                return std::unexpected(invalid_length(i, length_text));
            }
            if (auto read = fields[i].read(r, record); !read) return std::unexpected(read.error());
        }
        return record;
    };
    return reader.read_record<T>(type_text, on_object, on_array);
}

// Reads one whole document with `read`: white space may surround the value, nothing else may follow.
template <typename T>
Result<T> read_document(std::string_view text, const std::function<Result<T>(Reader&)>& read) {
    Reader reader(text);
    auto value = read(reader);
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return value;
}

}  // namespace kestrovane::json
