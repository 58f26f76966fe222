#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/state.hpp"
#include "codec/template.hpp"
#include "diaglog.hpp"
#include "options.hpp"
#include "runtime.hpp"
#include "shell/state_registry.hpp"

namespace zoph {

int run(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "zoph-client: %s\nusage: zoph-client [--enablelogfiles] [--serve [--port N]] [--allow-private-hosts]\n",
                     error.c_str());
        return 2;
    }
    set_allow_private_hosts(options.allow_private_hosts);
    if (diaglog_switch_on(argc, argv, std::getenv("CORVALE_ENABLE_LOGFILES"))) diaglog_start();
    auto app = std::make_shared<AppState>();
    app->message_template = embedded_message_template();
    StateRegistry::instance().manage(std::move(app));
    start_runtime();
    std::fprintf(stderr, "zoph-client: no shell host is built yet\n");
    stop_runtime();
    return 1;
}

}  // namespace zoph
