#pragma once
// UTF-8 validity and a lossy rendering, for text that arrives as raw bytes
// (process arguments, environment variables) before it is used or shown.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// Length of the well-formed sequence at the start of `text`, or 0 when it is
// ill-formed; then `bad` is the length of its maximal ill-formed subpart
// (at least 1), the unit that one replacement character stands for.
inline std::size_t sequence_length(std::string_view text, std::size_t& bad) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    bad = 1;
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // overlong
        if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;   // overlong
        if (lead == 0xF4) second_high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return 0;
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (byte(i) < low || byte(i) > high) return 0;
        bad = i + 1;
    }
    return length;
}

// Length of the well-formed sequence at `at` with its code point in
// `code_point`, or 0 when the bytes there are not one.
inline std::size_t decode(const unsigned char* at, const unsigned char* end, char32_t& code_point) noexcept {
    std::size_t bad = 0;
    const std::size_t length =
        sequence_length(std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at)), bad);
    if (length == 0) return 0;
    static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = at[0] & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i) value = value << 6 | (at[i] & 0x3F);
    code_point = value;
    return length;
}

inline bool is_valid(std::string_view text) noexcept {
    auto at = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = at + text.size();
    while (at != end) {
        // Identifiers and command lines are nearly always ASCII: take eight
        // such bytes at a time.
        while (end - at >= 8) {
            std::uint64_t block;
            std::memcpy(&block, at, sizeof block);
            if (block & 0x8080808080808080u) break;
            at += 8;
        }
        if (at == end) break;
        char32_t ignored;
        const std::size_t length = decode(at, end, ignored);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// `text` with every maximal ill-formed subpart replaced by U+FFFD.
inline std::string to_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_length(text, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(bad);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

} // namespace velmora::utf8
