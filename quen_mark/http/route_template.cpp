#include "quen_mark/http/route_template.hpp"

#include "quen_mark/support/errors.hpp"

namespace quen_mark::http {

namespace {

// The segments of a path after its leading "/": "/" has one empty segment, "/a/" two.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

RouteTemplate::RouteTemplate(std::string_view path) {
  if (!path.starts_with('/')) throw InvalidArgument("A route path must start with /: " + std::string(path));
  for (const std::string_view segment : split_segments(path)) {
    const bool parameter = segment.starts_with('{') && segment.ends_with('}') && segment.size() > 2;
    if (!parameter && (segment.find('{') != std::string_view::npos || segment.find('}') != std::string_view::npos)) {
      throw InvalidArgument("A path parameter must fill a whole segment: " + std::string(path));
    }
    segments_.push_back({std::string(parameter ? segment.substr(1, segment.size() - 2) : segment), parameter});
  }
}

bool RouteTemplate::match(std::string_view path, std::map<std::string, std::string, std::less<>>* params) const {
  if (!path.starts_with('/')) return false;
  const auto segments = split_segments(path);
  if (segments.size() != segments_.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& expected = segments_[i];
    if (expected.parameter ? segments[i].empty() : segments[i] != expected.text) return false;
  }
  if (params) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments_[i].parameter) (*params)[segments_[i].text] = std::string(segments[i]);
    }
  }
  return true;
}

}  // namespace quen_mark::http
