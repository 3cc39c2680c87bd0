// The option table: for every key its command-line names and help, how its value is read and
// bounded on the command line and in the hot-loading file, and where the two differ. Start-up
// (cfg_parse.cpp) and hot loading (cfg_hot.cpp) both look their rules up here. Constant data;
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "config/option_check.h"

namespace zarvo::tov::tovfs2 {

class Config;

// How start-up reports a value its rule refuses. kOwn rows report from their own code, in
// their own words.
enum class StartMessage {
    kInvalid,  // "invalid KEY: VALUE"; below the minimum "invalid KEY is VALUE smaller than MIN"
    kNumberString,  // "KEY: invalid number string VALUE", whatever is wrong
    kOwn,
};

struct OptionRow {
    // Command line; a row without a key is read only from the hot-loading file.
    const char* key = nullptr;
    const char* short_name = "";
    const char* value_prompt = "";
    const char* description = "";
    bool hidden = false;  // a legacy name the help does not list
    ValueRule start{};
    StartMessage start_message = StartMessage::kOwn;
    // A value below `start.min` is raised to it rather than refused.
    bool raise_to_min = false;

    // Hot-loading file; nullptr when only the command line sets the key.
    const char* hot_key = nullptr;
    ValueRule hot{};  // kSame: the command line's rule
    // The field a plain integer or size key changes; keys with their own setter leave both
    // null.
    std::atomic<int> Config::*hot_int = nullptr;
    std::atomic<int64_t> Config::*hot_size = nullptr;
    bool new_client = false;  // a hot change needs a new store client

    // What start-up and hot loading do differently with this key; nullptr when nothing.
    const char* differs = nullptr;

    const ValueRule& hot_rule() const { return hot.kind == OptionKind::kSame ? start : hot; }
};

std::span<const OptionRow> option_rows();
// The row of a command-line key, or nullptr.
const OptionRow* find_option(const std::string& key);
// The row of a hot-loading key, or nullptr.
const OptionRow* find_hot_option(const std::string& hot_key);

}  // namespace zarvo::tov::tovfs2
