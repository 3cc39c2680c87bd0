// Helpers of the read-path end-to-end tests: large pattern objects written to and deleted
// from the emulator behind the daemon's back, and the daemon's memory figures.
// Called from test threads; each call uses its own client, so calls may run in parallel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/emulator_process.h"

namespace zarvo::tov::test {

// Writes `size` bytes of the pattern content of `seed` (support/pattern_data.h) as
// BUCKET/KEY, produced while sending, so objects of any size cost no memory here.
bool put_pattern(EmulatorProcess& emulator, const std::string& bucket, const std::string& key,
                 std::uint64_t size, std::uint64_t seed);
bool delete_object(EmulatorProcess& emulator, const std::string& bucket, const std::string& key);
// Appends `data` to the appendable object BUCKET/KEY at `offset`, as another client would;
// false when the store refused it (an offset other than the object's length).
bool append_object(EmulatorProcess& emulator, const std::string& bucket, const std::string& key,
                   const std::string& data, std::int64_t offset);

// Reads BUCKET/KEY straight from the store and checks that it holds exactly the `size` bytes of
// the pattern of `seed`. Empty on success, else what went wrong ("absent" when there is no
// such object).
std::string check_store_pattern(EmulatorProcess& emulator, const std::string& bucket,
                                const std::string& key, std::uint64_t seed, std::uint64_t size);
// The whole object BUCKET/KEY, or nothing when it is absent (or the read failed).
std::optional<std::string> get_object(EmulatorProcess& emulator, const std::string& bucket,
                                      const std::string& key);

// The user metadata of BUCKET/KEY as a HEAD returns it, or nothing when the object is absent.
std::optional<std::map<std::string, std::string>> head_user_meta(EmulatorProcess& emulator,
                                                                 const std::string& bucket,
                                                                 const std::string& key);

// The storage class a HEAD of BUCKET/KEY answers with, or nothing when the object is absent.
std::optional<std::string> head_storage_class(EmulatorProcess& emulator, const std::string& bucket,
                                              const std::string& key);

// Starts a multipart upload of BUCKET/KEY and leaves it unfinished; its upload id, or nothing
// when the store refused it.
std::optional<std::string> start_upload(EmulatorProcess& emulator, const std::string& bucket,
                                        const std::string& key);
// The multipart uploads in progress under PREFIX (one page of at most 1000) as (key, upload id).
std::vector<std::pair<std::string, std::string>> list_uploads(EmulatorProcess& emulator,
                                                              const std::string& bucket,
                                                              const std::string& prefix = "");
// Every key below `prefix` (no delimiter), in key order; nothing when a listing failed.
std::optional<std::vector<std::string>> list_keys(EmulatorProcess& emulator,
                                                  const std::string& bucket,
                                                  const std::string& prefix);

// The tovfs2 process serving `mount_point` (found by its command line); -1 when none.
pid_t find_daemon_pid(const std::string& mount_point);
// A "NAME:  N kB" figure of /proc/PID/status (VmHWM, VmRSS, ...) in KiB; -1 when absent.
std::int64_t proc_status_kib(pid_t pid, const std::string& name);

}  // namespace zarvo::tov::test
