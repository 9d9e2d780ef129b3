#pragma once
// The display text of an operating-system error, as log lines and executor
// reasons show it: "No such file or directory (os error 2)".

#include <cstring>
#include <string>
#include <system_error>

namespace velmora::runtime {

inline std::string os_error_text(int error_number) {
    return std::string(::strerrordesc_np(error_number) ? ::strerrordesc_np(error_number) : "Unknown error") +
           " (os error " + std::to_string(error_number) + ")";
}

// Errors of the system category keep the operating system's number; others
// (Asio's own categories) only have their message.
inline std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

} // namespace velmora::runtime
