#pragma once

#include "TemporaryDirectory.h"
#include "convert/CommandRunner.h"
#include "support/AtomicFile.h"

#include <cstdlib>
#include <string>
#include <vector>

// Four seconds of test picture and tone, H.264 and AAC, as an HLS playlist "index.m3u8" of
// one-second segments "seg000.ts" to "seg003.ts", made by the machine's ffmpeg; or the same with
// MP3 audio, or the tone alone as packed MP3 segments ("seg000.mp3" …).
class TestStream
{
public:
    enum class Audio
    {
        aac,
        mp3,
        packedMp3, // no picture: MP3 files as segments
    };

    // False when ffmpeg could not make it. `heavy`: a picture of noise at 1.5 Mbit/s, about 1 MB
    // in all, for tests that need bytes to move.
    bool make(bool heavy = false, Audio audio = Audio::aac)
    {
        if (audio == Audio::packedMp3) {
            return mirevan::convert::runCaptured(
                       {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
                           "4", "-c:a", "libmp3lame", "-f", "segment", "-segment_time", "1", "-segment_list",
                           directory_.file("index.m3u8"), "-segment_list_type", "m3u8", directory_.file("seg%03d.mp3")},
                       [](std::string_view) {})
                == 0;
        }
        std::vector<std::string> command {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            heavy ? "testsrc2=size=320x180:rate=25,noise=alls=40:allf=t" : "testsrc=size=160x120:rate=10", "-f",
            "lavfi", "-i", "sine=frequency=440", "-t", "4", "-c:v", "libx264", "-g", heavy ? "25" : "10"};
        if (heavy)
            command.insert(command.end(), {"-preset", "ultrafast", "-b:v", "1500k"});
        command.insert(command.end(),
            {"-c:a", audio == Audio::mp3 ? "libmp3lame" : "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                "-hls_segment_filename", directory_.file("seg%03d.ts"), directory_.file("index.m3u8")});
        return mirevan::convert::runCaptured(command, [](std::string_view) {}) == 0;
    }

    const std::string& directory() const { return directory_.path(); }
    // A file of the stream; empty when there is none of that name.
    std::string file(const std::string& name) const
    {
        return mirevan::support::readWholeFile(directory_.file(name)).value_or("");
    }
    static const char* contentType(const std::string& name)
    {
        if (name.ends_with(".mp3"))
            return "audio/mpeg";
        return name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t";
    }

private:
    TemporaryDirectory directory_;
};

// A media file's duration in seconds as ffprobe reads it; 0 when it reads none.
inline double mediaDuration(const std::string& file)
{
    std::string output;
    mirevan::convert::runCaptured(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file},
        [&](std::string_view chunk) { output += chunk; });
    return std::atof(output.c_str());
}
