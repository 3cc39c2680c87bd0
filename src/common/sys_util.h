// System utilities shared by start-up and maintenance: the mount table look-up
// that tells whether this program already serves a mount point, free memory,
// and stack traces for fatal signals and recorded I/O failures. Callable from
// any thread; print_stack_trace also from a fatal-signal handler.
#pragma once

#include <sys/types.h>

#include <istream>
#include <string>
#include <vector>

namespace zarvo::tov::tovfs2 {

// Free memory of the kernel's memory report in KiB; 1310720 (so that 80 % of it
// is 1 GiB) when the report cannot be read.
unsigned long get_free_memory();

// A copy of `str` without its trailing "/" characters.
std::string trim_back_slash(const std::string& str);

// Appends the non-empty fields of `str` split at `delim` to `ret`; an empty
// `str` gives one empty field.
void split_string(const std::string& str, char delim, std::vector<std::string>& ret);

// The device number ("major:minor") of a mount of `program` on `mount_point`
// in /proc/self/mountinfo, or empty.
std::string get_device(const std::string& mount_point, const std::string& program);

// The same look-up over mount table text in mountinfo format.
std::string get_device_from(std::istream& mountinfo, const std::string& mount_point,
                            const std::string& program);

// Raises the kernel read-ahead of the device behind the mount of `program` on
// `mount_point` to 1024 KiB. True only when the value already reads 1024: a
// value written now counts once a later call reads it back.
bool set_bdi_readahead_1024kb(const std::string& mount_point, const std::string& program);

// The same step on the read_ahead_kb control file at `bdi_path`.
bool set_bdi_readahead_1024kb_at(const std::string& bdi_path);

// The process (thread group) of thread `tid`, from /proc; 0 when it cannot be told (the
// thread is gone, or the id is 0 as in requests the kernel makes on its own).
pid_t thread_group_of(pid_t tid);

// Whether threads `a` and `b` belong to one process; false when either cannot be told.
bool same_process(pid_t a, pid_t b);

// "Stack trace..." and at most `max_frames` frames, to standard error and the log.
void print_stack_trace(int max_frames);

// The whole stack, to the log at WARN only.
void dump_stack_trace();

}  // namespace zarvo::tov::tovfs2
