// tov-emulator: a local server of the TOV object store protocol for tests,
// benchmarks and trying tovfs2 without the cloud store.
#include <cstdio>
#include <iostream>

#include "config.h"
#include "server.h"

int main(int argc, char** argv) {
    using namespace zarvo::tov::emulator;
    EmulatorConfig cfg;
    std::string error;
    switch (parse_args(argc, argv, &cfg, &error)) {
        case ParseResult::kHelp:
            std::cout << usage_text();
            return 0;
        case ParseResult::kError:
            std::cerr << "tov-emulator: " << error << "\n" << usage_text();
            return 2;
        case ParseResult::kRun:
            break;
    }
    Server server(cfg);
    if (!server.start(&error)) {
        std::cerr << "tov-emulator: " << error << "\n";
        return 1;
    }
    std::cout << "listening on " << server.local_address() << std::endl;
    server.run();
    return 0;
}
