#pragma once
#include <string>

namespace vorlen::update {

struct Handover {
  std::string installer;       // path of the installer step
  std::string archive;         // verified release archive bytes
  std::string version;         // its version (already validated as a semantic version)
  std::string install_prefix;  // where it goes
};

// Writes the verified archive into a fresh private temporary folder and starts the installer
// step detached from this process, passing the archive, version, prefix, this process id and
// the running executable (relaunched if the installation fails). Throws vorlen::CommandError.
void hand_over(const Handover& handover);

// An executable below /usr (outside /usr/local) belongs to the system's package manager.
bool managed_by_package_manager(const std::string& executable);
// Resolves Settings::packaged for the running executable.
bool running_from_package();

// Resolves the defaults of Settings::installer and Settings::install_prefix.
std::string default_installer();
std::string default_install_prefix();

}  // namespace vorlen::update
