#pragma once
// Property lists: values whose dictionaries keep their keys in the order read or inserted, a
// reader of the binary ("bplist00"), XML and OpenStep text forms that tells the form from the
// content, and a writer of the binary form.
//
// The reader is meant for bodies from the network: it bounds nesting depth and the number of
// values it produces (a value reached again through a shared reference counts again), so neither
// deep nesting nor a small body of shared references can exhaust the stack, time or memory.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovane::protocol {

// Far above what any request body of the protocol holds; a 16 MiB body of unshared text or data
// stays within the content bound.
inline constexpr std::size_t kPlistMaxDepth = 128;              // nested arrays and dictionaries
inline constexpr std::size_t kPlistMaxValues = 1 << 16;         // values produced in one read
inline constexpr std::size_t kPlistMaxContentBytes = 32 << 20;  // text and data bytes produced

// An integer from -2^63 to 2^64 - 1: the binary form stores 64-bit values signed, so a sender's
// unsigned value of 2^63 or more arrives as a negative number whose 64 bits are the value.
class PlistInteger {
public:
    constexpr PlistInteger() = default;
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    constexpr PlistInteger(I value) : bits_(static_cast<std::uint64_t>(value)), negative_(std::cmp_less(value, 0)) {}

    // The value when it lies in the signed 64-bit range.
    constexpr std::optional<std::int64_t> to_i64() const {
        if (negative_ || bits_ <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(bits_);
        }
        return std::nullopt;
    }
    // The value's 64-bit two's-complement pattern.
    constexpr std::uint64_t bits() const { return bits_; }
    constexpr bool is_negative() const { return negative_; }

    bool operator==(const PlistInteger&) const = default;

private:
    std::uint64_t bits_ = 0;
    bool negative_ = false;
};

struct PlistDate {
    double seconds_since_2001 = 0;  // from 2001-01-01T00:00:00Z
    bool operator==(const PlistDate&) const = default;
};

using PlistData = std::vector<std::uint8_t>;

class PlistValue;
struct PlistEntry;
using PlistArray = std::vector<PlistValue>;

class PlistDictionary {
public:
    using const_iterator = std::vector<PlistEntry>::const_iterator;

    // Defined below, once the entry type is complete.
    PlistDictionary();
    PlistDictionary(const PlistDictionary&);
    PlistDictionary(PlistDictionary&&) noexcept;
    PlistDictionary& operator=(const PlistDictionary&);
    PlistDictionary& operator=(PlistDictionary&&) noexcept;
    ~PlistDictionary();
    // A repeated key: the later value replaces the earlier one, which keeps its place.
    PlistDictionary(std::vector<PlistEntry> entries);
    PlistDictionary(std::initializer_list<PlistEntry> entries);

    const PlistValue* find(std::string_view key) const;
    PlistValue* find(std::string_view key);
    // A key already present keeps its place and takes the new value; a new key is appended.
    void set(std::string key, PlistValue value);

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const PlistDictionary& a, const PlistDictionary& b);

private:
    std::vector<PlistEntry> entries_;
};

class PlistValue {
public:
    using Variant =
        std::variant<bool, PlistInteger, double, std::string, PlistData, PlistDate, PlistArray, PlistDictionary>;

    PlistValue() = default;  // false
    template <std::same_as<bool> B>  // no pointer or number turns into a boolean
    PlistValue(B value) : value_(value) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    PlistValue(I value) : value_(PlistInteger(value)) {}
    PlistValue(PlistInteger value) : value_(value) {}
    PlistValue(double value) : value_(value) {}
    PlistValue(std::string value) : value_(std::move(value)) {}
    PlistValue(std::string_view value) : value_(std::string(value)) {}
    PlistValue(const char* value) : value_(std::string(value)) {}
    PlistValue(PlistData value) : value_(std::move(value)) {}
    PlistValue(PlistDate value) : value_(value) {}
    PlistValue(PlistArray value) : value_(std::move(value)) {}
    PlistValue(PlistDictionary value) : value_(std::move(value)) {}

    // The value as T, or null when it holds another kind.
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }
    template <typename T>
    T* get_if() {
        return std::get_if<T>(&value_);
    }
    const Variant& variant() const { return value_; }

    friend bool operator==(const PlistValue& a, const PlistValue& b);

private:
    Variant value_;
};

struct PlistEntry {
    std::string key;
    PlistValue value;
    bool operator==(const PlistEntry&) const = default;
};

inline PlistDictionary::PlistDictionary() = default;
inline PlistDictionary::PlistDictionary(const PlistDictionary&) = default;
inline PlistDictionary::PlistDictionary(PlistDictionary&&) noexcept = default;
inline PlistDictionary& PlistDictionary::operator=(const PlistDictionary&) = default;
inline PlistDictionary& PlistDictionary::operator=(PlistDictionary&&) noexcept = default;
inline PlistDictionary::~PlistDictionary() = default;

struct PlistError {
    std::string message;
    bool operator==(const PlistError&) const = default;
};

// Reads any of the three forms, picked from the content.
std::expected<PlistValue, PlistError> read_plist(std::span<const std::uint8_t> bytes);

// The binary form of the dictionary. Fails only on text that is not valid UTF-8 and on nesting
// deeper than the reader accepts.
std::expected<std::vector<std::uint8_t>, PlistError> encode_binary_plist(const PlistDictionary& dictionary);

struct PlistBodyError {
    enum class Kind {
        Unreadable,     // no well-formed property list in any form
        NotDictionary,  // well-formed, but its top-level value is no dictionary
    };
    Kind kind;
    PlistError reader_error;  // Unreadable only
    bool operator==(const PlistBodyError&) const = default;
};

// A request body as its top-level dictionary; the Content-Type is not consulted.
std::expected<PlistDictionary, PlistBodyError> decode_plist_dictionary(std::span<const std::uint8_t> body);

}  // namespace kestrovane::protocol
