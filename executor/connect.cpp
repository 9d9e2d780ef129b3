/*
 * Splits a host:port address and resolves it with getaddrinfo, then tries each returned address in
 * turn until a TCP connect succeeds, giving back the open descriptor or the error text.
 */
#include "connect.hpp"

#include "runtime/os_error.hpp"

#include <cerrno>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::executor_program {

std::variant<int, std::string> connect_to(const std::string& address) {
    // rfind takes the last colon, so in [::1]:8080 the inner colons stay in the host part.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size())
        return "invalid address '" + address + "': expected host:port";
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    // Brackets are stripped only when both are present, so [::1] becomes ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return "cannot resolve '" + address + "': " + ::gai_strerror(rc);
    // Owns the resolved list, so every return below frees it.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // Stays as this text only if getaddrinfo returned an empty list; otherwise it holds the error
    // of the last candidate tried.
    std::string last_error = "no address for '" + address + "'";
    for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (fd < 0) {
            last_error = runtime::os_error_text(errno);
            continue;
        }
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0) return fd;
        last_error = runtime::os_error_text(errno);
        ::close(fd);
    }
    return last_error;
}

} // namespace velmora::executor_program
