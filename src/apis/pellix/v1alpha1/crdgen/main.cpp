// crdgen <dir>: writes the operator's CustomResourceDefinitions into <dir>
// (config/crd), one file per kind, and removes the generated files of kinds
// that no longer exist.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "apis/pellix/v1alpha1/crdgen/crds.h"
#include "apis/pellix/v1alpha1/group_version.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::cerr << "usage: crdgen <dir>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  std::set<std::string> written;
  for (const auto& crd : mv::pellix::v1alpha1::crdgen::CustomResourceDefinitions()) {
    std::ofstream out(dir / crd.file_name, std::ios::trunc);
    out << crd.text;
    out.close();
    if (!out) {
      std::cerr << "crdgen: cannot write " << (dir / crd.file_name).string() << "\n";
      return 1;
    }
    written.insert(crd.file_name);
  }
  const std::string prefix = std::string(mv::pellix::v1alpha1::kGroup) + "_";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".yaml") && !written.contains(name)) fs::remove(entry.path(), ec);
  }
  std::cout << "crdgen: " << written.size() << " definitions in " << dir.string() << "\n";
  return 0;
}
