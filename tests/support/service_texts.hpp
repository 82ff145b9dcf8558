// The fixed texts of the service's answers, and the small templates the tests
// put in Files/, so that each stands in one place. Header only: any test can
// use it.
//
//   svc.write_file("Files/header.html", harness::titled_header_html);
//   EXPECT_EQ(r->body, std::string(harness::titled_header_html) + std::string(harness::not_saved_text));
#pragma once

#include <string_view>

namespace tolvek::harness {

// Answers ------------------------------------------------------------------------

/// A post that could not be saved: after the header template, status 500.
inline constexpr std::string_view not_saved_text = "\nYour post could not be saved. Please try again later.";
/// A view of an id that no post has: after the header template.
inline constexpr std::string_view no_such_post_text = "Something went wrong. Does the post exist ?";
/// A store that cannot be read: plain text, status 500.
inline constexpr std::string_view store_unreadable_text = "The post store cannot be read. The operator has been told.";
/// An answer that found no room in the memory budget in time: plain text, status 503.
inline constexpr std::string_view busy_text = "The service is busy. Please try again in a moment.";
/// A request that failed for want of memory or descriptors: plain text, status 500.
inline constexpr std::string_view short_of_resources_text =
    "The service is short of resources right now. Please try again in a moment.";
/// What the index page ends with, after the table of posts.
inline constexpr std::string_view index_page_end = "\n</body>\n</html>";

// Templates ----------------------------------------------------------------------

/// An index template with nothing but its opening.
inline constexpr std::string_view plain_index_html = "<html><body>\n";
/// An index template with the form.
inline constexpr std::string_view form_index_html = "<html><body>\n<form method=\"post\" action=\"/\"></form>\n";
/// A header template with a title.
inline constexpr std::string_view titled_header_html = "<html><head><title>h</title></head><body>\n";
/// A header template as the examples begin, with a doctype.
inline constexpr std::string_view doctype_header_html =
    "<!DOCTYPE html>\n<html><head><title>h</title></head>\n<body>\n";

}  // namespace tolvek::harness
