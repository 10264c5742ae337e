// End to end: our test sender mirrors the 720p sample into the running program.

#include "desktop/shell/tests/program_harness.hpp"

#include "tools/test_sender/fixtures.hpp"
#include "tools/test_sender/sender.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestrovane::desktop::shell::testing {
namespace {

namespace ts = kestrovane::test_sender;

// Packs each pixel's red, green and blue into one 24-bit value, ignoring alpha. A blank or flat
// window gives only a few values, while a decoded picture gives hundreds.
std::size_t distinct_colours(const Pixels& pixels) {
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) {
        colours.insert(pixels.rgba[i] << 16 | pixels.rgba[i + 1] << 8 | pixels.rgba[i + 2]);
    }
    return colours.size();
}

// Compares the whole payload of every recorded receiver-event, so nested fields must match
// exactly.
bool has_event(Program& page, const nlohmann::json& payload) {
    for (const auto& record : page.events("receiver-event")) {
        if (record["payload"] == payload) return true;
    }
    return false;
}

class MirroringProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_network()) GTEST_SKIP() << "no network namespace of our own: the receiver would advertise";
        // The X session is started before the program is constructed.
        session_.emplace();
        program_.emplace(folders_);
        // Nothing is sent until the page reports "running". The program's log is printed if it
        // never does.
        ASSERT_TRUE(eventually([&] {
            const auto state = program_->invoke("get_app_state");
            return state && (*state)["status"] == "running";
        })) << program_->log();
        // Listening starts before any sender connects, so no receiver event of the session is
        // missed.
        program_->listen("receiver-event");
        auto video = ts::read_video_sample(KESTROVANE_FIXTURES, "h264-1280x720");
        ASSERT_TRUE(video.has_value()) << video.error();
        video_ = std::move(*video);
    }

    // Connects as "Test iPhone", sets up mirroring and opens the mirroring connection.
    void connect_sender() {
        ts::SenderConfig config;
        config.name = "Test iPhone";
        auto sender = ts::Sender::connect(ts::random_keys(config));
        ASSERT_TRUE(sender.has_value()) << sender.error();
        sender_.emplace(std::move(*sender));
        const auto mirroring = sender_->setup_mirroring();
        ASSERT_TRUE(mirroring && mirroring->reply.status == 200);
        // The same id goes to the stream set-up and to the mirroring connection that follows.
        constexpr std::uint64_t stream_connection_id = 0x8000'0000'0000'0001ULL;
        const auto stream = sender_->setup_video_stream(stream_connection_id);
        ASSERT_TRUE(stream && stream->reply.status == 200 && stream->data_port > 0);
        auto connection = sender_->open_mirroring(static_cast<std::uint16_t>(stream->data_port), stream_connection_id);
        ASSERT_TRUE(connection.has_value()) << connection.error();
        connection_.emplace(std::move(*connection));
        ASSERT_TRUE(connection_->send_codec_config(video_.avcc));
    }

    // Sends the sample's access units from `first` up to (not including) `end`.
    void send_video(std::size_t first, std::size_t end) {
        // The loop stops at the sample's end even when `end` is larger.
        for (std::size_t i = first; i < end && i < video_.access_units.size(); ++i) {
            const auto& unit = video_.access_units[i];
            // Unit i gets timestamp 1000 + 3000·i, so the third unit (i = 2) gets 7000. It is
            // flagged as a key frame when it is an IDR unit.
            ASSERT_TRUE(connection_->send_access_unit(unit, 1000 + i * 3000, ts::is_idr_access_unit(unit)));
        }
    }

    // Members are destroyed in reverse order. The connection, sender and program end before the
    // folders, and the X session goes last.
    std::optional<XSession> session_;
    TestFolders folders_;
    std::optional<Program> program_;
    ts::VideoSample video_;
    std::optional<ts::Sender> sender_;
    std::optional<ts::MirroringConnection> connection_;
};

TEST_F(MirroringProgramTest, TheSessionShowsItsPictureAndClosingItsWindowEndsIt) {
    XSession& session = *session_;
    Program& page = *program_;
    ASSERT_NO_FATAL_FAILURE(connect_sender());
    ASSERT_NO_FATAL_FAILURE(send_video(0, video_.access_units.size()));

    // The sample's first colour bar is red and its fourth blue.
    const auto shows_the_bars = [](const Pixels& pixels) {
        // For a 1280×720 picture this samples row 432, with red at x = 102 and blue at x = 742.
        const int y = pixels.height * 6 / 10;
        const std::uint8_t* red = pixels.at(pixels.width * 8 / 100, y);
        const std::uint8_t* blue = pixels.at(pixels.width * 58 / 100, y);
        return red[0] > 200 && red[1] < 60 && red[2] < 60 && blue[0] < 60 && blue[1] < 60 && blue[2] > 200;
    };
    // The presentation window shows the picture.
    const auto window = wait_for_window(session.display(), "Kestrovane · Test iPhone");
    ASSERT_TRUE(window.has_value()) << page.log();
    Pixels pixels;
    // Polls until decoded frames are on screen. The last capture is kept for the failure message
    // and the saved image.
    EXPECT_TRUE(eventually([&] {
        pixels = window_pixels(session.display(), *window);
        return distinct_colours(pixels) > 500 && shows_the_bars(pixels);
    })) << distinct_colours(pixels) << " colours";
    save_png(pixels, "mirroring-presentation-window");

    // The page's state lists the session as streaming, and so does its own session list.
    nlohmann::json sessions;
    // Waits until exactly one session is listed and its phase is "streaming".
    ASSERT_TRUE(eventually([&] {
        const auto state = page.invoke("get_app_state");
        if (state) sessions = (*state)["sessions"];
        return sessions.size() == 1 && sessions[0]["phase"] == "streaming";
    })) << sessions.dump();
    EXPECT_EQ(sessions[0]["displayName"], "Test iPhone");
    // The session id is kept to match the removal event and the log line later.
    const std::string session_id = sessions[0]["sessionId"];
    EXPECT_TRUE(eventually([&] {
        return page.evaluate("return [...document.querySelectorAll('#session-list .session-card h4')]"
                             ".map((h) => h.textContent);") == nlohmann::json::array({"Test iPhone"});
    }));

    // Closed through the window manager, the window ends its session.
    close_through_window_manager(session.display(), *window);
    // The removal arrives as a receiver-event whose payload nests the session id under `payload`.
    EXPECT_TRUE(eventually([&] {
        return has_event(page, {{"type", "sessionRemoved"}, {"payload", {{"session_id", session_id}}}});
    })) << page.log();
    const auto state = page.invoke("get_app_state");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["sessions"], nlohmann::json::array());
    EXPECT_TRUE(page.log_contains("native presentation window closed session_id=" + session_id)) << page.log();
}

// An X error in a presentation window (here its window destroyed under it by another client) is
// logged, and the program goes on.
TEST_F(MirroringProgramTest, AnXErrorOfAPresentationWindowDoesNotEndTheProgram) {
    ASSERT_NO_FATAL_FAILURE(connect_sender());
    ASSERT_NO_FATAL_FAILURE(send_video(0, 30));
    const auto window = wait_for_window(session_->display(), "Kestrovane · Test iPhone");
    ASSERT_TRUE(window.has_value()) << program_->log();
    // The test's own X connection destroys the window, and XSync makes sure this happens before
    // more video is sent.
    XDestroyWindow(session_->display(), *window);
    XSync(session_->display(), False);
    // The remaining units make the program draw into the destroyed window, which produces the X
    // error.
    ASSERT_NO_FATAL_FAILURE(send_video(30, video_.access_units.size()));
    EXPECT_TRUE(eventually([&] { return program_->log_contains("Kestrovane media: X error"); })) << program_->log();
    const auto state = program_->invoke("get_app_state");
    ASSERT_TRUE(state.has_value()) << program_->log();
    // The program still answers and still reports "running" after the error.
    EXPECT_EQ((*state)["status"], "running");
}

}  // namespace
}  // namespace kestrovane::desktop::shell::testing
