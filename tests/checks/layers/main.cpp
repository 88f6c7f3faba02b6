// tavix_layer_check ROOT LAYERS ALLOWED: prints every include that runs
// against the layer rules and exits 1 when there is one (2 when the rules or
// the allow-list cannot be read).
#include <fstream>
#include <iostream>
#include <sstream>

#include "layer_check.hpp"

namespace {

bool read(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavix::layer_check;
  if (argc != 4) {
    std::cerr << "usage: tavix_layer_check ROOT LAYERS ALLOWED\n";
    return 2;
  }
  std::string rules_text, allowed_text;
  if (!read(argv[2], rules_text) || !read(argv[3], allowed_text)) {
    std::cerr << "layer check: cannot read " << argv[2] << " or " << argv[3] << "\n";
    return 2;
  }
  ParsedRules rules = parse_rules(rules_text);
  ParsedAllowances allowed = parse_allowances(allowed_text);
  for (const auto& e : rules.errors) std::cerr << argv[2] << ": " << e << "\n";
  for (const auto& e : allowed.errors) std::cerr << argv[3] << ": " << e << "\n";
  if (!rules.errors.empty() || !allowed.errors.empty()) return 2;

  auto violations = check_tree(argv[1], rules.rules, allowed.allowances);
  for (const auto& v : violations) std::cout << describe(v) << "\n";
  if (violations.empty()) {
    std::cout << "layer check: every include keeps to the layers\n";
    return 0;
  }
  std::cout << "layer check: " << violations.size() << " include(s) against the layers\n";
  return 1;
}
