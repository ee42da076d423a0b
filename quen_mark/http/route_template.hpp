#pragma once
// A route's path template: literal segments and one-segment parameters ("{job_id}"). Internal.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quen_mark::http {

class RouteTemplate {
 public:
  // Throws InvalidArgument unless `path` starts with "/" and every "{name}" fills a whole segment.
  explicit RouteTemplate(std::string_view path);

  // Whether the decoded `path` matches; fills `params` (when given) with each parameter's segment.
  bool match(std::string_view path, std::map<std::string, std::string, std::less<>>* params) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool parameter = false;
  };
  std::vector<Segment> segments_;
};

}  // namespace quen_mark::http
