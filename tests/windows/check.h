// A small assertion harness for the tests that run under Wine (no GoogleTest
// is cross-built for MinGW). Cases register themselves by name; the runner
// picks them by name prefix. A failed CHECK reports and lets the case go on;
// REQUIRE ends the case.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace korvid::wintest {

// TEST_CASE defines a static registrar whose constructor, during static initialization, appends
// the name and body to the vector behind registry(). Inside a body, the CHECK macros hand
// record_failure the file, line and expression text, and CHECK_EQ adds both operands as show()
// renders them. The REQUIRE forms wrap these checks and throw case_aborted, so whatever runs a
// body has to catch it.
struct test_case {
    std::string name;
    std::function<void()> body;
};

// Registrars in different source files run before main in no fixed order, so the vector must
// already exist at the first call.
std::vector<test_case>& registry();

struct registrar {
    registrar(const char* name, std::function<void()> body) {
        registry().push_back({name, std::move(body)});
    }
};

// Thrown by REQUIRE to end the current case.
struct case_aborted {};

void record_failure(const char* file, int line, const std::string& what);
int failure_count();

template <typename T>
std::string show(const T& value) {
    std::ostringstream out;
    // Casting keeps a uint8_t from printing as a character, and the mask trims sign extension to
    // the type's width: int16_t -1 gives "-1 (0xffff)". Wider integers are streamed in decimal;
    // for 8 bytes the shift by 64 would be undefined.
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
        out << static_cast<long long>(value) << " (0x" << std::hex
            << (static_cast<unsigned long long>(value) & ((1ull << (8 * sizeof(T))) - 1)) << ")";
    } else if constexpr (requires { out << value; }) {
        out << value;
    } else if constexpr (requires { value.begin(); }) {
        // Strings never get here, being streamable; a byte vector {1, 16} shows as {0x1 0x10}.
        out << "{" << std::hex;
        const char* sep = "";
        for (const auto& v : value) {
            if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>)
                out << sep << "0x" << static_cast<unsigned long long>(v);
            else
                out << sep << show(v);
            sep = " ";
        }
        out << "}";
    } else {
        out << "(value)";
    }
    return out.str();
}

template <typename A, typename B>
bool check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
    if (a == b) return true;
    record_failure(
        file, line,
        std::string(ea) + " == " + eb + "\n    left:  " + show(a) + "\n    right: " + show(b));
    return false;
}

}  // namespace korvid::wintest

#define KORVID_CAT2(a, b) a##b
// The extra level expands __LINE__ before ## pastes it.
#define KORVID_CAT(a, b) KORVID_CAT2(a, b)

// TEST_CASE("group.name") { ... }
#define TEST_CASE(name)                                                  \
    static void KORVID_CAT(test_body_, __LINE__)();                      \
    static ::korvid::wintest::registrar KORVID_CAT(test_reg_, __LINE__)( \
        name, KORVID_CAT(test_body_, __LINE__));                         \
    static void KORVID_CAT(test_body_, __LINE__)()

#define CHECK(cond) \
    ((cond) ? true : (::korvid::wintest::record_failure(__FILE__, __LINE__, #cond), false))
// Each operand is evaluated once, then bound to a reference.
#define CHECK_EQ(a, b) ::korvid::wintest::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
#define REQUIRE(cond)                                              \
    do {                                                           \
        if (!CHECK(cond)) throw ::korvid::wintest::case_aborted{}; \
    } while (0)
#define REQUIRE_EQ(a, b)                                              \
    do {                                                              \
        if (!CHECK_EQ(a, b)) throw ::korvid::wintest::case_aborted{}; \
    } while (0)
