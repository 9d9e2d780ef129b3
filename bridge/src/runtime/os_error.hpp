#pragma once
// The display text of an operating-system error, as log lines and executor
// reasons show it: "No such file or directory (os error 2)".

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::runtime {

inline std::string os_error_text(int error_number) {
    return std::string(::strerrordesc_np(error_number) ? ::strerrordesc_np(error_number) : "Unknown error") +
           " (os error " + std::to_string(error_number) + ")";
}

// Errors carrying an operating-system number (the standard system and
// generic categories, and Asio's own system category) show it; others (such
// as Asio's misc errors) only have their message.
inline std::string os_error_text(const std::error_code& error) {
    const std::string_view category = error.category().name();
    if (category == "system" || category == "generic" || category == "asio.system")
        return os_error_text(error.value());
    return error.message();
}

} // namespace velmora::runtime
