/*
 * Refuses a run whose outputs would overwrite its inputs or each other. checkOutputPaths() has
 * inputsOf() collect the script and the WAV sources, compares the given outputs with them through
 * sameFile(), then compares the two outputs, and last tests whether the screen file can be
 * written. The first clash found is thrown as UsageError.
 */
#include "output_paths.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "screen_file.h"

namespace runner {

namespace {

namespace fs = std::filesystem;

// One file, however it is named: the same file when both exist, the same place when
// one is still to be made.
bool sameFile(const std::string &a, const std::string &b)
{
    std::error_code ec;
    // Catches links as well: two names for one existing file are equivalent however different the
    // paths look.
    if (fs::equivalent(a, b, ec))
        return true;
    std::error_code ecA, ecB;
    // A file still to be made has no identity to compare, so the normalised paths decide. From
    // /work, "a.txt" and "./a.txt" both become /work/a.txt.
    const fs::path whereA = fs::weakly_canonical(fs::absolute(a, ecA), ecA);
    const fs::path whereB = fs::weakly_canonical(fs::absolute(b, ecB), ecB);
    return !ecA && !ecB && whereA == whereB;
}

struct Input {
    std::string path;
    std::string what;  // for the message
};

// Gives "kick.wav" for "wav:kick.wav" and an empty string for other kinds of source, which read no
// file.
std::string wavSourcePath(const std::string &spec)
{
    constexpr std::string_view prefix = "wav:";
    return spec.starts_with(prefix) ? spec.substr(prefix.size()) : std::string();
}

std::vector<Input> inputsOf(const Options &options, const std::vector<script::Event> &events)
{
    std::vector<Input> inputs;
    if (!options.script.empty())
        inputs.push_back({options.script, "the --script file"});
    for (int chan = 0; chan < 2; ++chan) {
        const std::string path = wavSourcePath(options.sources[std::size_t(chan)]);
        if (!path.empty())
            inputs.push_back({path, std::string("the sound of --source-") + char('a' + chan)});
    }
    // The script can switch to another sound during the run, so those files count as inputs too.
    for (const script::Event &event : events) {
        if (const auto *source = std::get_if<script::Source>(&event.action)) {
            const std::string path = wavSourcePath(source->spec);
            if (!path.empty())
                inputs.push_back({path, "the sound of script line " + std::to_string(event.line)});
        }
    }
    return inputs;
}

} // namespace

void checkOutputPaths(const Options &options, const std::vector<script::Event> &events)
{
    struct Output {
        const char *option;
        const std::string &path;
    };
    const Output outputs[] = {{"--screen", options.screen}, {"--wav", options.wav}};
    const std::vector<Input> inputs = inputsOf(options, events);
    for (const Output &output : outputs) {
        if (output.path.empty())
            continue;
        for (const Input &input : inputs)
            if (sameFile(output.path, input.path))
                throw UsageError(std::string(output.option) + ": '" + printable(output.path) + "' is " + input.what +
                                 ", which the run reads");
    }
    if (!options.screen.empty() && !options.wav.empty() && sameFile(options.screen, options.wav))
        throw UsageError("--screen and --wav name the same file, '" + printable(options.screen) + "'");
    // The screen is written at the end of the run; a bad path would otherwise show only then.
    if (!options.screen.empty()) {
        std::string error;
        if (!screenFileWritable(options.screen, &error))
            throw UsageError("--screen: cannot write '" + printable(options.screen) + "': " + error);
    }
}

} // namespace runner
