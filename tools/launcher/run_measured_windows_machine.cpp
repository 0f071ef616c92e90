// run_measured describe FILE: what the Windows machine is, for the header of
// a comparison made on it.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cpuid.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "run_measured_windows.hpp"

namespace {

// Gives a short, stable tag for a text: the same input gives the same 12 hex digits on every run,
// so reports can be matched by it.
std::string fnv1a(std::string const& text)
{
    std::uint64_t h = 1469598103934665603ull;
    // Read as unsigned so that a byte above 127 is not sign-extended and flips only the low eight
    // bits of h.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    // Of the 16 zero-padded digits the first 12 are kept, the top 48 bits of h.
    return std::string(out, 12);
}

std::string windows_version()
{
    using get_version = LONG(WINAPI*)(OSVERSIONINFOW*);
    using wine_version = char const*(__cdecl*)();
    // ntdll is already loaded in every process, so this handle takes no reference and needs no
    // release.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    std::string text = "Windows";
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    // RtlGetVersion is not subject to the manifest-dependent answers of GetVersionEx; 0 is its
    // success status. If it fails, the text stays "Windows" without numbers.
    if (auto rtl = reinterpret_cast<get_version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        rtl != nullptr && rtl(&info) == 0) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, " %lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion,
                      info.dwBuildNumber);
        text += buffer;
    }
    // Wine's own ntdll exports this name, so finding it tells Wine from Windows.
    if (auto wine = reinterpret_cast<wine_version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
        wine != nullptr)
        text += std::string(" under Wine ") + wine();
    return text;
}

std::string brand_string()
{
    unsigned regs[12] = {};
    // The brand text takes three leaves of 16 bytes, up to 0x80000004; a processor without the
    // last one has no full text to read.
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u)
        return "unknown";
    for (unsigned i = 0; i < 3; ++i)
        __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    std::string brand(reinterpret_cast<char const*>(regs), sizeof regs);
    // Cuts the 48 bytes at the first null, so that no padding reaches the report.
    brand = brand.c_str();
    std::size_t const first = brand.find_first_not_of(' ');
    return first == std::string::npos ? "unknown" : brand.substr(first);
}

std::string machine_id()
{
    char guid[128] = {};
    DWORD size = sizeof guid;
    // The identifier goes out only as its hash; the computer name stands in when the registry
    // value cannot be read.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", RRF_RT_REG_SZ, nullptr,
                     guid, &size) == ERROR_SUCCESS)
        return fnv1a(guid);
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof name;
    return GetComputerNameA(name, &length) ? fnv1a(name) : "unknown";
}

// The processors this process may run on (start /affinity restricts them), as "0-4,6".
std::string allowed_processors(unsigned& count)
{
    // Mask 0x5F gives "0-4,6" and count 6: bits 0 to 4 form one range, bit 5 is skipped, bit 6
    // stands alone.
    DWORD_PTR process = 0, system = 0;
    count = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return "";
    unsigned const bits = 8 * sizeof process;
    std::string out;
    for (unsigned i = 0; i < bits;) {
        if (!(process >> i & 1)) {
            ++i;
            continue;
        }
        unsigned j = i;
        // The bound is tested first, since a shift by the mask's full width is undefined.
        while (j + 1 < bits && (process >> (j + 1) & 1))
            ++j;
        if (!out.empty())
            out += ',';
        out += std::to_string(i);
        if (j > i) {
            out += '-';
            out += std::to_string(j);
        }
        count += j - i + 1;
        i = j + 1;
    }
    return out;
}

} // namespace

namespace launcher {

int describe(char const* path)
{
    // When the measurement began, in UTC: the file's own time is the copy's, and a zip keeps none.
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char began[32];
    std::snprintf(began, sizeof began, "%04u-%02u-%02u %02u:%02u:%02u UTC", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    GlobalMemoryStatusEx(&memory);
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    std::string text = "windows=" + windows_version() + "\n" + "cpu=" + brand_string() + "\n"
        + "logical_processors=" + std::to_string(system.dwNumberOfProcessors) + "\n"
        + "memory_mib=" + std::to_string(memory.ullTotalPhys / (1024 * 1024)) + "\n"
        + "machine=" + machine_id() + "\n" + "pointer_bits=" + std::to_string(8 * sizeof(void*)) + "\n"
        + "began_utc=" + began + "\n";
    unsigned allowed_count = 0;
    std::string const allowed = allowed_processors(allowed_count);
    if (!allowed.empty())
        text += "allowed_processors=" + allowed + "\n" + "allowed_count=" + std::to_string(allowed_count) + "\n";
    if (!write_file(path, text)) {
        std::fprintf(stderr, "run_measured: cannot write %s\n", path);
        return 2;
    }
    return 0;
}

} // namespace launcher
