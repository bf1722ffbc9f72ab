#pragma once

// Switches of the libavcodec calls test_mpeg_audio.cpp stands in for, so the
// tests of either MPEG decoder can make an open fail.
namespace tessel::test {

// While set, every codec open fails, as it does when memory runs out.
extern bool g_fail_codec_open;
// While set, no parser can be made, as in a libavcodec built without one.
extern bool g_fail_parser_init;

}  // namespace tessel::test
