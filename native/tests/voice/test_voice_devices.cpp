// Choosing the microphone and the speakers for the desktop window's voice: the choice by the ids
// the device monitor lists, with a gone device falling back to the default; and a peer moving
// its capture and playback between devices while it talks to the test grid's voice server. The
// devices come from a device provider of our own, registered in this test process: two
// microphones (a tone and silence) and two speakers (discarding sinks that count what reaches
// them).
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "caps_service.hpp"
#include "parts/voice_server.hpp"
#include "shell/voice_media.hpp"
#include "voice/voice_support.hpp"

namespace zoph {
namespace {

TEST(VoiceDeviceChoice, ListedDefaultOrFirst) {
    const std::vector<VoiceDevice> devices{{"usb", "USB Headset", false}, {"pci", "Built-in", true}, {"hdmi", "Monitor", false}};
    const std::vector<VoiceDevice> no_default{{"usb", "USB Headset", false}, {"pci", "Built-in", false}};
    struct Case {
        const char* what;
        const std::vector<VoiceDevice>& list;
        std::string wanted, chosen;
    };
    const std::vector<VoiceDevice> none;
    const Case cases[] = {
        {"a listed device", devices, "hdmi", "hdmi"},
        {"nothing asked: the system's default", devices, "", "pci"},
        {"a gone device: the default", devices, "unplugged", "pci"},
        {"no default marked: the first", no_default, "unplugged", "usb"},
        {"ids are exact", devices, "USB Headset", "pci"},
        {"no devices at all", none, "usb", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(choose_voice_device(c.list, c.wanted), c.chosen) << c.what;
}

// ---- a device provider of our own ----

std::atomic<std::uint64_t> g_reached[2];  // buffers that reached speaker 0 and speaker 1

struct FakeDevice {
    GstDevice parent;
    int index;
};
struct FakeDeviceClass {
    GstDeviceClass parent_class;
};
G_DEFINE_TYPE(FakeDevice, fake_device, GST_TYPE_DEVICE)

void count_buffer(GstElement*, GstBuffer*, GstPad*, gpointer index) { ++g_reached[GPOINTER_TO_INT(index)]; }

GstElement* fake_create_element(GstDevice* device, const gchar* name) {
    auto* fake = reinterpret_cast<FakeDevice*>(device);
    if (fake->index < 2) {
        GstElement* src = gst_element_factory_make("audiotestsrc", name);
        // Microphone 0 is quiet, microphone 1 plays a loud tone.
        g_object_set(src, "is-live", TRUE, "wave", fake->index == 0 ? 4 : 0, "volume", 0.8, nullptr);
        return src;
    }
    GstElement* sink = gst_element_factory_make("fakesink", name);
    g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
    g_signal_connect(sink, "handoff", G_CALLBACK(count_buffer), GINT_TO_POINTER(fake->index - 2));
    return sink;
}

void fake_device_class_init(FakeDeviceClass* klass) { GST_DEVICE_CLASS(klass)->create_element = fake_create_element; }
void fake_device_init(FakeDevice*) {}

struct FakeProvider {
    GstDeviceProvider parent;
};
struct FakeProviderClass {
    GstDeviceProviderClass parent_class;
};
G_DEFINE_TYPE(FakeProvider, fake_provider, GST_TYPE_DEVICE_PROVIDER)

GstDevice* fake_device(int index, const char* id, const char* label, const char* klass, bool is_default) {
    GstStructure* props = gst_structure_new("props", "device.name", G_TYPE_STRING, id, "is-default", G_TYPE_BOOLEAN, is_default, nullptr);
    GstCaps* caps = gst_caps_new_empty_simple("audio/x-raw");
    auto* device = static_cast<FakeDevice*>(
        g_object_new(fake_device_get_type(), "display-name", label, "device-class", klass, "caps", caps, "properties", props, nullptr));
    device->index = index;
    gst_caps_unref(caps);
    gst_structure_free(props);
    return GST_DEVICE(device);
}

GList* fake_probe(GstDeviceProvider*) {
    GList* list = nullptr;
    list = g_list_append(list, fake_device(0, "zoph-quiet-mic", "Quiet Microphone", "Audio/Source", true));
    list = g_list_append(list, fake_device(1, "zoph-tone-mic", "Tone Microphone", "Audio/Source", false));
    list = g_list_append(list, fake_device(2, "zoph-desk-speakers", "Desk Speakers", "Audio/Sink", true));
    list = g_list_append(list, fake_device(3, "zoph-headset", "Headset", "Audio/Sink", false));
    return list;
}

void fake_provider_class_init(FakeProviderClass* klass) {
    GST_DEVICE_PROVIDER_CLASS(klass)->probe = fake_probe;
    gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "Test audio devices", "Source/Sink/Audio",
                                                  "Two microphones and two speakers", "Zoph Client");
}
void fake_provider_init(FakeProvider*) {}

gboolean register_provider(GstPlugin* plugin) {
    // Above every real provider, so our devices come first and the others' are left aside below.
    return gst_device_provider_register(plugin, "zophtestaudio", GST_RANK_PRIMARY + 100, fake_provider_get_type());
}

void install_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "zophtestaudio", "Test audio devices", register_provider,
                                   "1.0", "LGPL", "zoph", "zoph", "https://zophclient.invalid");
    });
}

std::vector<std::string> ids(const std::vector<VoiceDevice>& list) {
    std::vector<std::string> out;
    for (const VoiceDevice& d : list)
        if (d.id.rfind("zoph-", 0) == 0) out.push_back(d.id + (d.is_default ? " (default) " : " ") + d.label);
    return out;
}

TEST(VoiceDevices, ListedByIdAndLabel) {
    install_provider();
    const VoiceDevices devices = voice_devices();
    EXPECT_EQ(ids(devices.inputs), (std::vector<std::string>{"zoph-quiet-mic (default) Quiet Microphone", "zoph-tone-mic Tone Microphone"}));
    EXPECT_EQ(ids(devices.outputs), (std::vector<std::string>{"zoph-desk-speakers (default) Desk Speakers", "zoph-headset Headset"}));
    EXPECT_EQ(voice_microphone_status(), "");
}

// A peer against the grid's voice server: the chosen microphone is what the server hears, the
// chosen speakers are where its tone plays; both move at once, and a gone one falls back.
TEST(VoiceDevices, PeerMovesBetweenDevicesWhileTalking) {
    install_provider();
    grid::CapsService caps;
    std::string error;
    ASSERT_TRUE(caps.start(error)) << error;
    const std::string agent = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    const std::string seed = caps.seed_url_for(agent);
    const std::string url = caps.url("/cap/a/" + seed.substr(seed.rfind('/') + 1) + "/cap/voice/provision");

    VoicePeerOptions options;
    options.loopback_only = true;
    options.input_device = "zoph-tone-mic";
    options.output_device = "zoph-headset";
    VoicePeer peer(options, {});
    auto offer = peer.create_offer();
    ASSERT_TRUE(offer) << offer.error;
    const voice_test::Reply reply = voice_test::post(url, voice_test::offer_body(*offer));
    ASSERT_EQ(reply.status, 200);
    const Json& answer = reply.body;
    ASSERT_EQ(peer.set_answer(answer["jsep"].value("sdp", "")), "");

    auto& server = grid::VoiceServer::instance();
    auto speaking = [&](bool wanted) {
        return server.wait_until([&](const Json& all) { return all.size() == 1 && all[0]["speaking"] == wanted; }, 15000);
    };
    auto reaches = [&](int speaker) {
        const std::uint64_t before = g_reached[speaker];
        for (int i = 0; i < 150 && g_reached[speaker] < before + 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return g_reached[speaker] >= before + 5;
    };
    // The tone microphone speaks; the server's tone plays on the headset.
    EXPECT_TRUE(speaking(true));
    EXPECT_TRUE(reaches(1));

    struct Step {
        const char* what;
        bool input;
        std::string wanted, used;
        bool speaks;   // for a microphone: what the server then hears
        int speaker;   // for speakers: where the tone then plays
    };
    const Step steps[] = {
        {"the quiet microphone", true, "zoph-quiet-mic", "zoph-quiet-mic", false, 0},
        {"back to the tone", true, "zoph-tone-mic", "zoph-tone-mic", true, 0},
        {"a gone microphone: the default, quiet one", true, "zoph-unplugged-mic", "zoph-quiet-mic", false, 0},
        {"the desk speakers", false, "zoph-desk-speakers", "zoph-desk-speakers", false, 0},
        {"back to the headset", false, "zoph-headset", "zoph-headset", false, 1},
        {"gone speakers: the default ones", false, "zoph-unplugged-speakers", "zoph-desk-speakers", false, 0},
    };
    for (const Step& s : steps) {
        if (s.input) {
            EXPECT_EQ(peer.set_input_device(s.wanted), s.used) << s.what;
            EXPECT_TRUE(speaking(s.speaks)) << s.what;
        } else {
            EXPECT_EQ(peer.set_output_device(s.wanted), s.used) << s.what;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::uint64_t other = g_reached[1 - s.speaker];
            EXPECT_TRUE(reaches(s.speaker)) << s.what;
            EXPECT_LE(g_reached[1 - s.speaker], other + 1) << s.what << ": the other speakers are left";
        }
    }
    peer.close();
    server.reset();
    caps.stop();
}

}  // namespace
}  // namespace zoph
