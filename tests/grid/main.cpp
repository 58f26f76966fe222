// zoph-testgrid: the local test grid on 127.0.0.1. Prints one line per service it runs and reads
// control commands from standard input ("drop 0.25", "silent on", "silent off", "quit", "place
// AGENT-ID X Y Z", and the scripted simulator messages of sim_scripted.hpp).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "caps_service.hpp"
#include "parts/parts.hpp"
#include "login_service.hpp"
#include "core/runtime.hpp"
#include "simulator.hpp"

int main(int argc, char** argv) {
    zoph::grid::SimulatorOptions options;
    std::uint16_t login_port = 0;
    std::string accounts = ZOPH_SOURCE_ROOT "/tests/grid/accounts.json";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sim-port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--login-port" && i + 1 < argc) {
            login_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--accounts" && i + 1 < argc) {
            accounts = argv[++i];
        } else if (arg == "--drop" && i + 1 < argc) {
            options.drop_share = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: zoph-testgrid [--sim-port N] [--login-port N] [--accounts FILE] [--drop SHARE]\n");
            return 2;
        }
    }
    zoph::start_runtime();
    zoph::grid::Simulator sim(zoph::runtime(), options);
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "zoph-testgrid: %s\n", error.c_str());
        return 1;
    }
    std::printf("simulator udp://127.0.0.1:%u\n", static_cast<unsigned>(sim.port()));
    zoph::grid::CapsService caps;
    if (!caps.start(error)) {
        std::fprintf(stderr, "zoph-testgrid: %s\n", error.c_str());
        return 1;
    }
    std::printf("caps %s\n", caps.seed_url().c_str());
    // Messages real grids send on the event queue reach the session they are for.
    sim.set_event_sink([&caps](const std::string& session, const std::string& message, zoph::Json body) {
        caps.push_event_for(session, message, std::move(body));
    });
    std::unique_ptr<zoph::testgrid::LoginService> login;
    try {
        zoph::testgrid::LoginServiceConfig config;
        config.accounts = zoph::testgrid::load_accounts(accounts);
        // The simulator names residents in chat and instant messages, and answers for those
        // who are not logged in.
        auto full_name = [](const std::string& first, const std::string& last) {
            return last.empty() || last == "Resident" ? first : first + " " + last;
        };
        for (const auto& a : config.accounts) {
            if (a.agent_id.empty()) continue;
            sim.set_agent_name(a.agent_id, full_name(a.first, a.last));
            caps.set_agent_name(a.agent_id, full_name(a.first, a.last));
        }
        config.on_login = [&sim, &caps, full_name](const zoph::testgrid::LoginGrant& g) {
            sim.set_agent_name(g.agent_id, full_name(g.first, g.last));
            caps.set_agent_name(g.agent_id, full_name(g.first, g.last));
        };
        config.sim_port = sim.port();
        // Each login gets a seed of its own: profiles and notes are told apart by it.
        config.seed_url_for = [&caps](const zoph::testgrid::LoginGrant& g) { return caps.seed_url_for(g.agent_id); };
        config.web_page = [&caps](const std::string& target, const std::map<std::string, std::string>& headers) {
            return caps.answer_route(zoph::grid::CapRequest{"GET", target, {}, headers});
        };
        login = std::make_unique<zoph::testgrid::LoginService>(zoph::runtime(), std::move(config), login_port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zoph-testgrid: %s\n", e.what());
        return 1;
    }
    std::printf("login %s\n", login->login_url().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (!line.empty() && !sim.control(line) && !caps.control(line)) std::fprintf(stderr, "zoph-testgrid: unknown command: %s\n", line.c_str());
    }
    login.reset();
    sim.stop();
    zoph::stop_runtime();
    return 0;
}
