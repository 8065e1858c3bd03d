#pragma once
// A small disk of a test's own: a tmpfs of a given size in a mount namespace that only a child
// process of the test sees, so a writer can be run into a really full disk without touching the
// machine's file systems.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace qv_test {

// Runs `body` in a child process with a fresh tmpfs of `bytes` (whole pages) mounted at the
// directory it is handed. The body's failures and skips, fatal ones too, count as this test's; a
// body that dies fails the test. Where no mount namespace can be had (neither with the rights
// of root nor through a user namespace of its own), the test is skipped with the reason and the
// answer is false.
bool on_small_disk(std::uint64_t bytes, const std::function<void(const std::filesystem::path& disk)>& body);

// What a writer can still put on the file system that holds `path`, in bytes.
std::uint64_t free_bytes(const std::filesystem::path& path);

// Fills the file system of `filler` with that one new file until exactly `left` bytes (whole
// pages) stay free; a fatal failure when that cannot be done.
void leave_free(const std::filesystem::path& filler, std::uint64_t left);

}  // namespace qv_test
