// ~/.morvo/morvo.conf: copying its "export NAME=VALUE" lines into the process
// environment, and reading the file as text lines for the settings builder.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace docmill {

std::string morvo_conf_path();

// Copies every setting line into the environment; never fails towards the caller
// (a failure prints "Config loading error: ..." and ends the pass).
void load_morvo_config();

// The file's lines as text-mode reading yields them. nullopt when nothing is at
// the path; throws common::OSError / common::UnicodeDecodeError with Python's
// messages when the file cannot be read as UTF-8 text.
std::optional<std::vector<std::string>> read_config_lines(const std::string &path);

// A deployment setting: NAME=VALUE lines of the deployment file (the file named by
// DOCMILL_DEPLOYMENT_CONF, else deployment.conf beside the module).
std::optional<std::string> deployment_setting(const std::string &name);
// Folder of the loaded module, recorded at import.
void set_module_dir(std::string dir);

}  // namespace docmill
