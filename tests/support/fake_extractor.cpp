#include "tests/support/fake_extractor.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/sandbox.hpp"

namespace ondrix::testing {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& content) {
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);  // a run reading the plan sees the old or the new one, whole
}

// Python string literal of a path (JSON strings are valid Python literals).
std::string literal(const fs::path& p) { return nlohmann::json(p.string()).dump(); }

}  // namespace

FakeExtractor::FakeExtractor(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  script_ = "#!/usr/bin/python3\n"
            "import json, os, subprocess, sys, time\n"
            "PLAN = " + literal(dir_ / "plan.json") + "\n"
            "LOG = " + literal(dir_ / "calls.log") + "\n"
            "CHILD = " + literal(child_pid_file()) + "\n"
            "INPUT = " + literal(dir_ / "input.log") + "\n"
            "with open(LOG, 'a') as log:\n"
            "    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
            "with open(INPUT, 'a') as log:\n"
            "    log.write(json.dumps(sys.stdin.read()) + '\\n')\n"
            "with open(PLAN) as f:\n"
            "    plan = json.load(f)\n"
            "if '-U' in sys.argv[1:]:\n"
            "    if plan.get('update_hang'):\n"
            "        with open(CHILD + '.tmp', 'w') as f:\n"
            "            f.write(str(os.getpid()))\n"
            "        os.rename(CHILD + '.tmp', CHILD)\n"
            "        while True:\n"
            "            time.sleep(1)\n"
            "    sys.exit(plan.get('update_exit', 0))\n"
            "time.sleep(plan.get('delay', 0))\n"
            "if plan.get('hang'):\n"
            "    if plan.get('child'):\n"
            "        child = subprocess.Popen(['sleep', '300'])\n"
            "        with open(CHILD + '.tmp', 'w') as f:\n"
            "            f.write(str(child.pid))\n"
            "        os.rename(CHILD + '.tmp', CHILD)\n"
            "    while True:\n"
            "        time.sleep(1)\n"
            "sys.stdout.write(plan.get('out', ''))\n"
            "sys.stderr.write(plan.get('err', ''))\n"
            "sys.exit(plan.get('exit', 0))\n";
  write_plan("{}");
}

fs::path FakeExtractor::install(const fs::path& path) const {
  fs::create_directories(path.parent_path());
  write(path, script_);
  fs::permissions(path, fs::perms(0755));
  return path;
}

void FakeExtractor::answer(const std::string& out, int exit_code, const std::string& err) const {
  nlohmann::json plan = nlohmann::json::parse(read_whole_file(dir_ / "plan.json"));
  plan["out"] = out;
  plan["err"] = err;
  plan["exit"] = exit_code;
  plan["hang"] = false;
  write_plan(plan.dump());
}

void FakeExtractor::delay(std::chrono::milliseconds time) const {
  nlohmann::json plan = nlohmann::json::parse(read_whole_file(dir_ / "plan.json"));
  plan["delay"] = static_cast<double>(time.count()) / 1000.0;
  write_plan(plan.dump());
}

void FakeExtractor::hang(bool child) const {
  nlohmann::json plan = nlohmann::json::parse(read_whole_file(dir_ / "plan.json"));
  plan["hang"] = true;
  plan["child"] = child;
  write_plan(plan.dump());
}

void FakeExtractor::update_exit(int code) const {
  nlohmann::json plan = nlohmann::json::parse(read_whole_file(dir_ / "plan.json"));
  plan["update_exit"] = code;
  write_plan(plan.dump());
}

void FakeExtractor::update_hang() const {
  nlohmann::json plan = nlohmann::json::parse(read_whole_file(dir_ / "plan.json"));
  plan["update_hang"] = true;
  write_plan(plan.dump());
}

std::vector<std::vector<std::string>> FakeExtractor::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_ / "calls.log");
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return out;
}

std::vector<std::string> FakeExtractor::inputs() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "input.log");
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line).get<std::string>());
  return out;
}

void FakeExtractor::write_plan(const std::string& json) const { write(dir_ / "plan.json", json); }

std::string unknown_codecs_page(const std::string& title, const std::string& stream_url,
                                const std::string& protocol) {
  // As recorded from the extractor: "vcodec" null, "acodec" left out; "audio_ext" is
  // "none" whatever the stream holds.
  nlohmann::json format = {{"format_id", protocol == "m3u8_native" ? "hls" : "0"},
                           {"url", stream_url},
                           {"vcodec", nullptr},
                           {"ext", "mp4"},
                           {"protocol", protocol},
                           {"resolution", nullptr},
                           {"video_ext", "mp4"},
                           {"audio_ext", "none"},
                           {"format", "0 - unknown"}};
  return nlohmann::json{
      {"title", title}, {"_type", "video"}, {"formats", nlohmann::json::array({format})}}
      .dump();
}

}  // namespace ondrix::testing
