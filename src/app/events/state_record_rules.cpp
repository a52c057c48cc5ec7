#include "app/events/state_record_rules.hpp"

#include <string>

#include "native/author/gifts.hpp"
#include "native/text/unicode.hpp"
#include "native/v1/content_identity.hpp"

namespace ruded::app::events {
namespace {

using v1::require_nonzero_id;

bool is_code_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_';
}

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// Runs the checks in order; the first failure is the answer.
template <class... Checks>
Result<void> first_failure(Checks&&... checks) {
  Result<void> result;
  (void)((result = checks(), result.has_value()) && ...);
  return result;
}

Result<void> refused_until_wired(std::string_view records) {
  return fail_protocol(std::string(records) + " cannot be checked in this build");
}

}  // namespace

Result<void> check_bounded_text(std::string_view value, std::string_view label, std::size_t max) {
  const std::string_view trimmed = text::trim_white_space(value);
  if (value.empty() || value.size() > max || trimmed.empty() || trimmed.size() > max) {
    return fail_protocol(std::string(label) + " must contain 1 to " + std::to_string(max) + " bytes");
  }
  return {};
}

Result<void> check_code_text(std::string_view value, std::string_view label) {
  if (value.empty() || value.size() > 256) return fail_protocol("invalid " + std::string(label));
  for (const char c : value) {
    if (!is_code_byte(c)) return fail_protocol("invalid " + std::string(label));
  }
  return {};
}

Result<void> validate_author_credit(const AuthorCredits& credits) {
  if (credits.publisher_is_author) {
    if (!credits.author_name) return {};
    if (is_blank(*credits.author_name)) return check_bounded_text(*credits.author_name, "author name", 256);
    return fail_protocol("self-authored credits cannot carry a different author name");
  }
  if (!credits.author_name || is_blank(*credits.author_name)) {
    return fail_protocol("a credited author is required when the publisher is not the author");
  }
  return check_bounded_text(*credits.author_name, "author name", 256);
}

Result<void> validate_publication_record(const StoryRecord& story) {
  return first_failure([&] { return require_nonzero_id(story.publisher_id, "publisher ID"); },
                       [&] { return require_nonzero_id(story.story_id, "story ID"); },
                       [&] { return check_bounded_text(story.title, "story title", 512); },
                       [&] { return validate_author_credit(story.credits); });
}

Result<void> validate_chapter_metadata(const ChapterMetadata& metadata) {
  return first_failure([&] { return require_nonzero_id(metadata.publisher_id, "publisher ID"); },
                       [&] { return require_nonzero_id(metadata.story_id, "story ID"); },
                       [&] { return require_nonzero_id(metadata.chapter_id, "chapter ID"); },
                       [&]() -> Result<void> {
                         if (metadata.chapter_number == 0) return fail_protocol("chapter number must be positive");
                         return {};
                       },
                       [&]() -> Result<void> {
                         if (!metadata.title) return {};
                         return check_bounded_text(*metadata.title, "chapter title", 512);
                       });
}

Result<void> validate_chapter_revision(const ChapterRevision& revision) {
  return first_failure([&] { return require_nonzero_id(revision.chapter_id, "chapter ID"); },
                       [&] { return require_nonzero_id(revision.revision_id, "revision ID"); },
                       [&] { return require_nonzero_id(revision.content_id, "content ID"); },
                       [&] { return require_nonzero_id(revision.key_commitment, "chapter key commitment"); },
                       [&]() -> Result<void> {
                         auto expected =
                             v1::chapter_revision_id(revision.chapter_id, revision.content_id, revision.key_commitment);
                         if (!expected) return std::unexpected(expected.error());
                         if (*expected != revision.revision_id) {
                           return fail_protocol("revision ID does not match its chapter, content, and key commitment");
                         }
                         return {};
                       },
                       [&]() -> Result<void> {
                         if (!revision.offer_id) return {};
                         return require_nonzero_id(*revision.offer_id, "offer ID");
                       });
}

Result<void> validate_chapter_change(const ChapterMetadata& metadata, const ChapterRevision& revision) {
  return first_failure([&] { return validate_chapter_metadata(metadata); },
                       [&] { return validate_chapter_revision(revision); },
                       [&]() -> Result<void> {
                         if (metadata.chapter_id != revision.chapter_id) {
                           return fail_protocol("chapter metadata and revision must reference the same chapter");
                         }
                         return {};
                       });
}

Result<void> validate_publication_state(const PublicationJournal& journal) {
  return first_failure([&] { return require_nonzero_id(journal.operation_id, "publication operation ID"); },
                       [&] { return require_nonzero_id(journal.publisher_id, "publisher ID"); },
                       [&] { return require_nonzero_id(journal.story_id, "story ID"); },
                       [&] { return require_nonzero_id(journal.chapter_id, "chapter ID"); },
                       [&] { return require_nonzero_id(journal.revision_id, "revision ID"); },
                       [&]() -> Result<void> {
                         if ((journal.status == PublicationStatus::Failed) != journal.error.has_value()) {
                           return fail_protocol("failed publication state must carry only a publication error");
                         }
                         return {};
                       });
}

Result<void> validate_publication_error(const EventError& error) {
  return first_failure([&] { return check_code_text(error.message_key, "error message key"); },
                       [&]() -> Result<void> {
                         if (!error.diagnostic_code) return {};
                         return check_code_text(*error.diagnostic_code, "diagnostic code");
                       });
}

Result<void> validate_state_record(const StateEvent& event) {
  struct Rules {
    Result<void> operator()(const LinkOpened& e) const { return check_bounded_text(e.link, "Ruded link", 4096); }
    Result<void> operator()(const StoryChanged& e) const { return validate_publication_record(e.story); }
    Result<void> operator()(const ChapterChanged& e) const { return validate_chapter_change(e.chapter, e.revision); }
    Result<void> operator()(const PublicationChanged& e) const { return validate_publication_state(e.journal); }
    // Never sent unchecked: these wait for the wallet's rules.
    Result<void> operator()(const PurchaseChanged&) const { return refused_until_wired("purchase records"); }
    Result<void> operator()(const TransferChanged&) const { return refused_until_wired("wallet transfer records"); }
    Result<void> operator()(const GiftChanged& e) const {
      return author::validate_gift_intent_with_ledger(e.intent, e.ledger);
    }
    Result<void> operator()(const ConnectionChanged& e) const {
      if (!e.connection.diagnostic_code) return {};
      return check_code_text(*e.connection.diagnostic_code, "connection diagnostic code");
    }
    Result<void> operator()(const ErrorRaised& e) const { return validate_publication_error(e.error); }
  };
  return std::visit(Rules{}, event);
}

}  // namespace ruded::app::events
