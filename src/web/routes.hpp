/*
 * Declares the handlers named in the route table, each matching the Handler signature. A handler
 * takes the request, with its body already read under the route's policy, and the shared session,
 * and returns a Response. The handlers are grouped by the file that defines them. A handler that
 * throws is answered 500 by dispatch, so handlers may throw on bad input instead of building an
 * error answer.
 */
#pragma once
// The route handlers (see router.hpp for how they are reached).
#include "web/request.hpp"
#include "web/web_session.hpp"

namespace quarn::web {

// Case, evidence and captures (routes_case.cpp).
Response api_session(const Request& req, QuarnWebSession& session);
Response api_evidence(const Request& req, QuarnWebSession& session);
Response api_captures(const Request& req, QuarnWebSession& session);
// Checks every given text key and offline before changing anything, so one bad value leaves the
// case untouched. A body that is not an object changes nothing and still answers ok.
Response post_case(const Request& req, QuarnWebSession& session);
Response post_case_logo(const Request& req, QuarnWebSession& session);
Response post_case_logo_remove(const Request& req, QuarnWebSession& session);
// Uses the files the server already stored and hashed while receiving (req.received). A body held
// whole is received here the same way, and any file not moved into the uploads folder is removed.
Response post_evidence_upload(const Request& req, QuarnWebSession& session);
Response post_evidence_remove(const Request& req, QuarnWebSession& session);
Response post_capture_screenshot(const Request& req, QuarnWebSession& session);
Response post_capture_recording(const Request& req, QuarnWebSession& session);
Response post_capture_audio(const Request& req, QuarnWebSession& session);
Response post_capture_caption(const Request& req, QuarnWebSession& session);

// Selectors, tags, notes and downloads (routes_tags.cpp).
Response api_selectors(const Request& req, QuarnWebSession& session);
Response api_iocs(const Request& req, QuarnWebSession& session);
Response api_tags(const Request& req, QuarnWebSession& session);
Response post_selectors(const Request& req, QuarnWebSession& session);
Response post_selectors_remove(const Request& req, QuarnWebSession& session);
Response api_indicator_scope(const Request& req, QuarnWebSession& session);
Response post_indicator_scope(const Request& req, QuarnWebSession& session);
Response post_tags_create(const Request& req, QuarnWebSession& session);
Response post_tags_apply(const Request& req, QuarnWebSession& session);
Response post_notes_add(const Request& req, QuarnWebSession& session);
Response post_important_toggle(const Request& req, QuarnWebSession& session);
Response download_package(const Request& req, QuarnWebSession& session);
Response download_report(const Request& req, QuarnWebSession& session);
Response download_sha256(const Request& req, QuarnWebSession& session);
// The signature, timestamp and key envelope beside the package (404 when it has none).
Response download_p7s(const Request& req, QuarnWebSession& session);
Response download_tsr(const Request& req, QuarnWebSession& session);
Response download_p7m(const Request& req, QuarnWebSession& session);

// Background packaging (packaging.cpp).
Response api_status(const Request& req, QuarnWebSession& session);
Response post_package_generate(const Request& req, QuarnWebSession& session);
Response post_package_recipients(const Request& req, QuarnWebSession& session);
Response post_package_recipients_remove(const Request& req, QuarnWebSession& session);

}  // namespace quarn::web
