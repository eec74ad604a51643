#include "support/json_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

class JsonLog final : public ::testing::Environment {
public:
    void record(std::string_view schema, std::string_view line) {
        std::lock_guard lock(mutex_);
        auto file = files_.find(std::string(schema));
        if (file == files_.end()) {
            std::error_code ignored;
            std::filesystem::create_directories(folder(), ignored);
            const auto path = folder() / (std::string(schema) + "." + std::to_string(::getpid()) + ".jsonl");
            file = files_.emplace(std::string(schema), std::fopen(path.c_str(), "a")).first;
            if (!file->second) ADD_FAILURE() << "cannot write " << path;
        }
        if (!file->second) return;
        std::fwrite(line.data(), 1, line.size(), file->second);
        std::fputc('\n', file->second);
        std::fflush(file->second);  // a test that dies still leaves its lines
    }

    void TearDown() override {
        std::lock_guard lock(mutex_);
        for (auto& [schema, file] : files_)
            if (file) std::fclose(file);
        const bool wrote = !files_.empty();
        files_.clear();
        if (!wrote || shared()) return;  // under CTest the fixture's cleanup test checks the folder
#ifdef JSON_CHECK_PYTHON
        const std::string command = std::string("'") + JSON_CHECK_PYTHON + "' '" + JSON_CHECK_SCRIPT + "' '" +
                                    JSON_SCHEMA_DIR + "' --log '" + folder().string() + "'";
        const int status = std::system(command.c_str());
        EXPECT_EQ(status, 0) << "a JSON line of the tests does not match its schema (above); checked by: " << command;
#endif
        std::error_code ignored;
        std::filesystem::remove_all(folder(), ignored);
    }

private:
    static bool shared() {
        const char* folder = std::getenv("AUDIO_ROUTER_JSON_LOG");
        return folder && *folder;
    }

    static std::filesystem::path folder() {
        if (shared()) return std::getenv("AUDIO_ROUTER_JSON_LOG");
        return std::filesystem::temp_directory_path() / ("audio-router-json-" + std::to_string(::getpid()));
    }

    std::mutex mutex_;
    std::map<std::string, std::FILE*> files_;
};

JsonLog* const jsonLog = static_cast<JsonLog*>(::testing::AddGlobalTestEnvironment(new JsonLog));

}  // namespace

void recordJsonLine(std::string_view schema, std::string_view line) { jsonLog->record(schema, line); }
