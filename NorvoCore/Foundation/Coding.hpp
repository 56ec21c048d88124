// One way to code a record as JSON: each record declares its fields once and gets
// encoding and decoding from that declaration.
//
//   struct Fan {
//       int64_t id = 0;
//       std::optional<double> target;
//       NORVO_CODING(Fan, id, target)
//   };
//   NorvoStore::encoder().encode(fan);              // text, or nothing when it cannot be written
//   NorvoStore::decoder().decode<Fan>(text);        // the record, or nothing
//
// Decoding rules: unknown keys are ignored; a missing or null optional is absent; a
// missing required key or a value of the wrong JSON type fails the whole value (for a
// list, the whole list); an integer field does not take 1.5; Booleans are not numbers;
// an enumeration takes only its exact raw texts. Encoding leaves absent optionals out.
// Records with rules of their own specialise `Codec<T>` by hand.
#pragma once
#include "NorvoCore/Foundation/Date.hpp"
#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Json.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvo {

enum class DateForm { iso8601, secondsSince1970, secondsSince2001 };

// ---- Enumerations with raw texts -------------------------------------------------------
// An enumeration declares its one table beside it, found by argument-dependent lookup:
//   constexpr RawTable<LoadLevel, 4> rawValues(LoadLevel) { return {{{LoadLevel::ok, "ok"}, ...}}; }
template <class E, std::size_t N>
using RawTable = std::array<std::pair<E, std::string_view>, N>;

template <class E>
concept RawEnum = std::is_enum_v<E> && requires(E e) { rawValues(e); };

template <RawEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [item, text] : rawValues(E{}))
        if (item == value) return text;
    return {};
}

template <RawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [item, raw] : rawValues(E{}))
        if (raw == text) return item;
    return std::nullopt;
}

// ---- Field declarations ----------------------------------------------------------------
enum class FieldRule {
    standard,   // required, or optional when the member is a std::optional
    defaulted,  // a missing or null key keeps the member's default
    trueOnly,   // an optional Boolean written only when true; false is left out like an absent value
};

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    FieldRule rule = FieldRule::standard;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      FieldRule rule = FieldRule::standard) {
    return {key, member, rule};
}

template <class T>
concept CodableRecord = requires { T::codingFields(); };

class Coder;

// Codec<T>: static Json encode(const T&, const Coder&) and
//           static bool decode(const Json&, const Coder&, T& out).
template <class T>
struct Codec;

// The settings of one coder: the date form, and the text form of what it writes.
class Coder {
public:
    DateForm dates = DateForm::iso8601;
    JsonWriteOptions text{};

    template <class T>
    Json toJson(const T& value) const { return Codec<T>::encode(value, *this); }

    template <class T>
    std::optional<T> fromJson(const Json& json) const {
        T value{};
        if (!Codec<T>::decode(json, *this, value)) return std::nullopt;
        return value;
    }

    // The text of the value; nothing, with errno EDOM, for a value that has no JSON text (a
    // non-finite number), or EFBIG for a text that `decode` or a store file's reader would
    // refuse (longer than `maxFileBytes`, or a tree past `maxJsonCost`): whatever the coders
    // write, they read back, so no writer replaces a file with one its reader sets aside.
    template <class T>
    std::optional<std::string> encode(const T& value) const {
        auto written = writeJson(toJson(value), text);
        if (!written) {
            errno = EDOM;
            return std::nullopt;
        }
        if (written->size() > maxFileBytes || !withinJsonLimits(*written, maxRecordJsonDepth)) {
            errno = EFBIG;
            return std::nullopt;
        }
        return written;
    }

    // Records are decoded along their declared fields, and records that list their own kind
    // level by level, so no text within the writer's depth takes the stack deep.
    template <class T>
    std::optional<T> decode(std::string_view bytes) const {
        const auto json = parseJson(bytes, maxRecordJsonDepth);
        if (!json) return std::nullopt;
        return fromJson<T>(*json);
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- Plain values ----------------------------------------------------------------------
template <>
struct Codec<bool> {
    static Json encode(bool value, const Coder&) { return value; }
    static bool decode(const Json& json, const Coder&, bool& out) {
        if (!json.is_boolean()) return false;
        out = json.get<bool>();
        return true;
    }
};

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static Json encode(T value, const Coder&) {
        if constexpr (std::is_signed_v<T>) return static_cast<int64_t>(value);
        else return static_cast<uint64_t>(value);
    }
    static bool decode(const Json& json, const Coder&, T& out) {
        if (json.is_number_unsigned()) {
            const uint64_t value = json.get<uint64_t>();
            if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(value);
            return true;
        }
        if (json.is_number_integer()) {
            const int64_t value = json.get<int64_t>();
            if (!std::in_range<T>(value)) return false;
            out = static_cast<T>(value);
            return true;
        }
        if (json.is_number_float()) {  // 2.0 reads as 2; 1.5 does not read at all
            const double value = json.get<double>();
            if (!std::isfinite(value) || std::trunc(value) != value) return false;
            if (value < static_cast<double>(std::numeric_limits<T>::min()) ||
                value >= std::ldexp(1.0, std::numeric_limits<T>::digits))
                return false;
            out = static_cast<T>(value);
            return true;
        }
        return false;
    }
};

template <class T>
    requires std::is_floating_point_v<T>
struct Codec<T> {
    static Json encode(T value, const Coder&) { return static_cast<double>(value); }
    static bool decode(const Json& json, const Coder&, T& out) {
        if (!json.is_number()) return false;
        out = static_cast<T>(json.get<double>());
        return true;
    }
};

template <>
struct Codec<std::string> {
    static Json encode(const std::string& value, const Coder&) { return value; }
    static bool decode(const Json& json, const Coder&, std::string& out) {
        if (!json.is_string()) return false;
        out = json.get<std::string>();
        return true;
    }
};

template <>
struct Codec<Json> {
    static Json encode(const Json& value, const Coder&) { return value; }
    static bool decode(const Json& json, const Coder&, Json& out) {
        out = json;
        return true;
    }
};

template <>
struct Codec<Date> {
    static Json encode(const Date& value, const Coder& coder) {
        switch (coder.dates) {
            case DateForm::iso8601: return value.iso8601();
            case DateForm::secondsSince1970: return value.secondsSince1970;
            case DateForm::secondsSince2001: return value.secondsSince2001();
        }
        return nullptr;
    }
    static bool decode(const Json& json, const Coder& coder, Date& out) {
        if (coder.dates == DateForm::iso8601) {
            if (!json.is_string()) return false;
            const auto date = Date::fromISO8601(json.get_ref<const std::string&>());
            if (!date) return false;
            out = *date;
            return true;
        }
        if (!json.is_number()) return false;
        const double seconds = json.get<double>();
        out = coder.dates == DateForm::secondsSince1970 ? Date::since1970(seconds) : Date::since2001(seconds);
        return true;
    }
};

template <RawEnum E>
struct Codec<E> {
    static Json encode(E value, const Coder&) { return std::string(rawValue(value)); }
    static bool decode(const Json& json, const Coder&, E& out) {
        if (!json.is_string()) return false;
        const auto value = fromRawValue<E>(json.get_ref<const std::string&>());
        if (!value) return false;
        out = *value;
        return true;
    }
};

// ---- Containers ------------------------------------------------------------------------
template <class T>
struct Codec<std::optional<T>> {  // a standalone optional, as inside a list: null when absent
    static Json encode(const std::optional<T>& value, const Coder& coder) {
        return value ? Codec<T>::encode(*value, coder) : Json(nullptr);
    }
    static bool decode(const Json& json, const Coder& coder, std::optional<T>& out) {
        if (json.is_null()) {
            out.reset();
            return true;
        }
        T value{};
        if (!Codec<T>::decode(json, coder, value)) return false;
        out = std::move(value);
        return true;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Json encode(const std::vector<T>& values, const Coder& coder) {
        Json list = Json::array();
        for (const auto& value : values) list.push_back(Codec<T>::encode(value, coder));
        return list;
    }
    static bool decode(const Json& json, const Coder& coder, std::vector<T>& out) {
        if (!json.is_array()) return false;
        out.clear();
        // Room for the list at once, but never more than one file's tree may take: a list of a
        // million `0`s must not ask for a million records before the first fails to decode.
        out.reserve(std::min(json.size(), maxJsonCost / sizeof(T)));
        for (const auto& element : json) {
            T value{};
            if (!Codec<T>::decode(element, coder, value)) return false;
            out.push_back(std::move(value));
        }
        return true;
    }
};

template <class T>
struct Codec<std::set<T>> {
    static Json encode(const std::set<T>& values, const Coder& coder) {
        Json list = Json::array();
        for (const auto& value : values) list.push_back(Codec<T>::encode(value, coder));
        return list;
    }
    static bool decode(const Json& json, const Coder& coder, std::set<T>& out) {
        std::vector<T> values;
        if (!Codec<std::vector<T>>::decode(json, coder, values)) return false;
        out = std::set<T>(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        return true;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& values, const Coder& coder) {
        Json object = Json::object();
        for (const auto& [key, value] : values) object[key] = Codec<T>::encode(value, coder);
        return object;
    }
    static bool decode(const Json& json, const Coder& coder, std::map<std::string, T>& out) {
        if (!json.is_object()) return false;
        out.clear();
        for (const auto& [key, element] : json.items()) {
            T value{};
            if (!Codec<T>::decode(element, coder, value)) return false;
            out.emplace(key, std::move(value));
        }
        return true;
    }
};

// A map keyed by pid is no JSON object: it is one flat array that alternates key and
// value (pid, value, pid, value, ...). An odd count fails the value; a repeated key
// keeps its last value.
template <class T>
struct Codec<std::map<int32_t, T>> {
    static Json encode(const std::map<int32_t, T>& values, const Coder& coder) {
        Json list = Json::array();
        for (const auto& [key, value] : values) {
            list.push_back(Codec<int32_t>::encode(key, coder));
            list.push_back(Codec<T>::encode(value, coder));
        }
        return list;
    }
    static bool decode(const Json& json, const Coder& coder, std::map<int32_t, T>& out) {
        if (!json.is_array() || json.size() % 2 != 0) return false;
        out.clear();
        for (std::size_t i = 0; i < json.size(); i += 2) {
            int32_t key = 0;
            T value{};
            if (!Codec<int32_t>::decode(json[i], coder, key) || !Codec<T>::decode(json[i + 1], coder, value))
                return false;
            out.insert_or_assign(key, std::move(value));
        }
        return true;
    }
};

// A map keyed by an enumeration with raw texts: an object keyed by those texts; any other
// key fails the whole map.
template <RawEnum K, class T>
struct Codec<std::map<K, T>> {
    static Json encode(const std::map<K, T>& values, const Coder& coder) {
        Json object = Json::object();
        for (const auto& [key, value] : values) object[std::string(rawValue(key))] = Codec<T>::encode(value, coder);
        return object;
    }
    static bool decode(const Json& json, const Coder& coder, std::map<K, T>& out) {
        if (!json.is_object()) return false;
        out.clear();
        for (const auto& [text, element] : json.items()) {
            const auto key = fromRawValue<K>(text);
            T value{};
            if (!key || !Codec<T>::decode(element, coder, value)) return false;
            out.emplace(*key, std::move(value));
        }
        return true;
    }
};

// ---- Records ---------------------------------------------------------------------------
// A record that lists records of its own kind (a folder and its subfolders) is coded level by
// level from a list of records still to do, not by recursion: a tree as deep as a path can go
// would take the stack of whoever codes it.
template <CodableRecord R>
struct Codec<R> {
    static Json encode(const R& record, const Coder& coder) {
        if constexpr (!isTree) {
            Json object = Json::object();
            std::apply([&](const auto&... fields) { (encodeField(object, record, fields, coder), ...); },
                       R::codingFields());
            return object;
        } else {
            Json result;
            std::vector<std::pair<const R*, Json*>> pending{{&record, &result}};
            while (!pending.empty()) {
                const auto [current, object] = pending.back();
                pending.pop_back();
                *object = Json::object();
                std::apply(
                    [&](const auto&... fields) { (encodeLevel(*object, *current, fields, coder, pending), ...); },
                    R::codingFields());
            }
            return result;
        }
    }
    static bool decode(const Json& json, const Coder& coder, R& out) {
        if constexpr (!isTree) {
            if (!json.is_object()) return false;
            return std::apply([&](const auto&... fields) { return (decodeField(json, out, fields, coder) && ...); },
                              R::codingFields());
        } else {
            std::vector<std::pair<const Json*, R*>> pending{{&json, &out}};
            while (!pending.empty()) {
                const auto [object, current] = pending.back();
                pending.pop_back();
                if (!object->is_object()) return false;
                const bool decoded = std::apply(
                    [&](const auto&... fields) {
                        return (decodeLevel(*object, *current, fields, coder, pending) && ...);
                    },
                    R::codingFields());
                if (!decoded) return false;
            }
            return true;
        }
    }

private:
    template <class M>
    static constexpr bool ownKindList = std::is_same_v<M, std::vector<R>>;
    static constexpr bool isTree =
        std::apply([]<class... M>(const Field<R, M>&...) { return (ownKindList<M> || ... || false); }, R::codingFields());

    template <class M>
    static void encodeField(Json& object, const R& record, const Field<R, M>& field, const Coder& coder) {
        const M& value = record.*(field.member);
        if constexpr (std::is_same_v<M, std::optional<bool>>) {
            if (field.rule == FieldRule::trueOnly && value == false) return;
        }
        if constexpr (IsOptional<M>::value) {
            if (value) object[std::string(field.key)] = Codec<typename M::value_type>::encode(*value, coder);
        } else {
            object[std::string(field.key)] = Codec<M>::encode(value, coder);
        }
    }
    template <class M>
    static bool decodeField(const Json& object, R& record, const Field<R, M>& field, const Coder& coder) {
        const auto found = object.find(field.key);
        const bool missing = found == object.end() || found->is_null();
        if (missing) {
            if constexpr (IsOptional<M>::value) {
                (record.*(field.member)).reset();
                return true;
            }
            return field.rule == FieldRule::defaulted;
        }
        return Codec<M>::decode(*found, coder, record.*(field.member));
    }

    // One level of a tree: the list of its own kind gets a place for each element, sized
    // once so that the places stay put, and the elements are left for later.
    template <class M>
    static void encodeLevel(Json& object, const R& record, const Field<R, M>& field, const Coder& coder,
                            std::vector<std::pair<const R*, Json*>>& pending) {
        if constexpr (ownKindList<M>) {
            const std::vector<R>& list = record.*(field.member);
            Json& places = object[std::string(field.key)] = Json::array();
            places.get_ref<Json::array_t&>().resize(list.size());
            for (std::size_t i = list.size(); i-- > 0;) pending.emplace_back(&list[i], &places[i]);
        } else {
            encodeField(object, record, field, coder);
        }
    }
    template <class M>
    static bool decodeLevel(const Json& object, R& record, const Field<R, M>& field, const Coder& coder,
                            std::vector<std::pair<const Json*, R*>>& pending) {
        if constexpr (ownKindList<M>) {
            const auto found = object.find(field.key);
            if (found == object.end() || found->is_null()) return field.rule == FieldRule::defaulted;
            if (!found->is_array()) return false;
            std::vector<R>& list = record.*(field.member);
            list.clear();
            list.resize(found->size());
            for (std::size_t i = found->size(); i-- > 0;) pending.emplace_back(&(*found)[i], &list[i]);
            return true;
        } else {
            return decodeField(object, record, field, coder);
        }
    }
};

}  // namespace norvo

// ---- NORVO_CODING(Type, field, field, ...) ----------------------------------------------
// Declares the record's fields, each coded under its own name, in the record's order.
#define NORVO_PARENS ()
#define NORVO_EXPAND(...) NORVO_EXPAND4(NORVO_EXPAND4(NORVO_EXPAND4(NORVO_EXPAND4(__VA_ARGS__))))
#define NORVO_EXPAND4(...) NORVO_EXPAND3(NORVO_EXPAND3(NORVO_EXPAND3(NORVO_EXPAND3(__VA_ARGS__))))
#define NORVO_EXPAND3(...) NORVO_EXPAND2(NORVO_EXPAND2(NORVO_EXPAND2(NORVO_EXPAND2(__VA_ARGS__))))
#define NORVO_EXPAND2(...) NORVO_EXPAND1(NORVO_EXPAND1(NORVO_EXPAND1(NORVO_EXPAND1(__VA_ARGS__))))
#define NORVO_EXPAND1(...) __VA_ARGS__
#define NORVO_FOR_EACH(macro, ...) __VA_OPT__(NORVO_EXPAND(NORVO_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define NORVO_FOR_EACH_STEP(macro, first, ...) \
    macro(first) __VA_OPT__(, NORVO_FOR_EACH_AGAIN NORVO_PARENS(macro, __VA_ARGS__))
#define NORVO_FOR_EACH_AGAIN() NORVO_FOR_EACH_STEP
#define NORVO_CODING_FIELD(name) ::norvo::field(#name, &CodingSelf::name)

#define NORVO_CODING(Type, ...)                                                      \
    static constexpr auto codingFields() {                                            \
        using CodingSelf = Type;                                                      \
        return std::make_tuple(NORVO_FOR_EACH(NORVO_CODING_FIELD, __VA_ARGS__));      \
    }
