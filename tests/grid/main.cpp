// zoph-testgrid: the local test grid on 127.0.0.1. Prints one line per service it runs and reads
// control lines from standard input (`zoph-testgrid --help` lists them, from the grid's parts).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "caps_service.hpp"
#include "parts/parts.hpp"
#include "login_service.hpp"
#include "core/runtime.hpp"
#include "parts/map_world.hpp"
#include "parts/people.hpp"
#include "simulator.hpp"

namespace {

constexpr const char* kUsage =
    "usage: zoph-testgrid [--sim-port N] [--login-port N] [--accounts FILE] [--drop SHARE] [--without-cap NAME] [--voice] [--help]\n";

// A region's simulator and capability service, as control lines reach them.
struct ControlledRegion {
    zoph::grid::Simulator* sim;
    zoph::grid::CapsService* caps;
};

// Runs a control line in one region: its simulator's parts first, then its capability service's.
bool run_in(const ControlledRegion& region, const std::string& line) {
    return region.sim->control(line) || region.caps->control(line);
}

// "in REGION: LINE" runs LINE in the region of that name. Any other line is tried region by
// region, the first to take it keeping it: first where a resident the line names (a word that
// is an agent id) was heard from last, then in the order given (the home region first). A part
// refuses a line whose resident has no circuit with it, so the line finds that resident.
bool run_control(std::vector<ControlledRegion> regions, const std::string& line) {
    if (line.rfind("in ", 0) == 0) {
        if (const auto colon = line.find(": "); colon != std::string::npos) {
            const std::string name = line.substr(3, colon - 3);
            for (const ControlledRegion& r : regions)
                if (r.sim->options().region_name == name) return run_in(r, line.substr(colon + 2));
            return false;
        }
    }
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    auto heard = [&words](const ControlledRegion& r) {
        std::uint64_t latest = 0;
        for (const std::string& w : words) latest = std::max(latest, r.sim->heard_from(w));
        return latest;
    };
    std::stable_sort(regions.begin(), regions.end(),
                     [&heard](const ControlledRegion& a, const ControlledRegion& b) { return heard(a) > heard(b); });
    for (const ControlledRegion& r : regions)
        if (run_in(r, line)) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    zoph::grid::SimulatorOptions options;
    std::uint16_t login_port = 0;
    std::string accounts = ZOPH_SOURCE_ROOT "/tests/grid/accounts.json";
    std::vector<std::string> withheld_caps;
    // Voice: the regions list their voice capabilities only with --voice.
    bool voice = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sim-port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--login-port" && i + 1 < argc) {
            login_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--accounts" && i + 1 < argc) {
            accounts = argv[++i];
        } else if (arg == "--voice") {
            voice = true;
        } else if (arg == "--without-cap" && i + 1 < argc) {
            withheld_caps.push_back(argv[++i]);
        } else if (arg == "--drop" && i + 1 < argc) {
            options.drop_share = std::atof(argv[++i]);
        } else if (arg == "--help" || arg == "-h") {
            std::printf("%s\n%s", kUsage, zoph::grid::control_help().c_str());
            return 0;
        } else {
            std::fprintf(stderr, "%s(--help lists the control lines)\n", kUsage);
            return 2;
        }
    }
    zoph::start_runtime();
    zoph::grid::Simulator sim(zoph::runtime(), options);
    // The capability routes reach the simulator's residents.
    zoph::grid::CapsService caps;
    if (!voice) withheld_caps.insert(withheld_caps.end(), {"ProvisionVoiceAccountRequest", "VoiceSignalingRequest"});
    for (const auto& cap : withheld_caps) caps.withhold(cap, true);
    caps.set_simulator(&sim);
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "zoph-testgrid: %s\n", error.c_str());
        return 1;
    }
    std::printf("simulator udp://127.0.0.1:%u\n", static_cast<unsigned>(sim.port()));
    if (!caps.start(error)) {
        std::fprintf(stderr, "zoph-testgrid: %s\n", error.c_str());
        return 1;
    }
    std::printf("caps %s\n", caps.seed_url().c_str());
    // Messages real grids send on the event queue reach the session they are for.
    sim.set_event_sink([&caps](const std::string& session, const std::string& message, zoph::Json body) {
        caps.push_event_for(session, message, std::move(body));
    });
    // The second region, on the next square east, with its own simulator and capabilities.
    zoph::grid::SimulatorOptions east_options = options;
    east_options.port = 0;
    east_options.region_name = "Zoph East Region";
    east_options.grid_x = 1001;
    east_options.region_id = "8a8b8c8d-0000-4000-8000-000000000002";
    zoph::grid::Simulator east(zoph::runtime(), east_options);
    zoph::grid::CapsService east_caps;
    for (const auto& cap : withheld_caps) east_caps.withhold(cap, true);
    east_caps.set_simulator(&east);
    if (!east.start(error) || !east_caps.start(error)) {
        std::fprintf(stderr, "zoph-testgrid: %s\n", error.c_str());
        return 1;
    }
    std::printf("region %s udp://127.0.0.1:%u %s\n", east_options.region_name.c_str(), static_cast<unsigned>(east.port()),
                east_caps.seed_url().c_str());
    zoph::grid::add_grid_region({options.region_name, options.grid_x, options.grid_y, &sim, &caps});
    zoph::grid::add_grid_region({east_options.region_name, east_options.grid_x, east_options.grid_y, &east, &east_caps});
    east.set_event_sink([&east_caps](const std::string& session, const std::string& message, zoph::Json body) {
        east_caps.push_event_for(session, message, std::move(body));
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
            for (auto* region : {&sim, &east}) region->set_agent_name(a.agent_id, full_name(a.first, a.last));
            for (auto* region : {&caps, &east_caps}) region->set_agent_name(a.agent_id, full_name(a.first, a.last));
        }
        for (const auto& [id, name] : zoph::grid::people_generated_friends()) {
            for (auto* region : {&sim, &east}) region->set_agent_name(id, name);
            for (auto* region : {&caps, &east_caps}) region->set_agent_name(id, name);
        }
        config.on_login = [&sim, &caps, &east, &east_caps, full_name](const zoph::testgrid::LoginGrant& g) {
            for (auto* region : {&sim, &east}) region->set_agent_name(g.agent_id, full_name(g.first, g.last));
            for (auto* region : {&caps, &east_caps}) region->set_agent_name(g.agent_id, full_name(g.first, g.last));
        };
        config.sim_port = sim.port();
        // The login reply names the region the simulator is.
        config.region_name = options.region_name;
        // Each login gets a seed of its own: profiles and notes are told apart by it.
        config.seed_url_for = [&caps](const zoph::testgrid::LoginGrant& g) { return caps.seed_url_for(g.agent_id); };
        config.web_page = [&caps](const std::string& target, const std::map<std::string, std::string>& headers) {
            return caps.answer_route(zoph::grid::CapRequest{"GET", target, {}, headers, {}});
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
        if (!line.empty() && !run_control({{&sim, &caps}, {&east, &east_caps}}, line))
            std::fprintf(stderr, "zoph-testgrid: unknown command: %s\n", line.c_str());
    }
    login.reset();
    zoph::grid::clear_grid_regions();
    east.stop();
    sim.stop();
    zoph::stop_runtime();
    return 0;
}
