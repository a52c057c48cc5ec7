// The publishing feature's contract with the pages: its nineteen commands (name, how each
// runs, its decoded arguments and their order), the payment and discovery inputs that
// publish_chapter takes (start_author_service takes the same two), and the records the
// commands answer with. Results are written as compact JSON by to_json_text
// (json_record.hpp): keys in the order below, every key always written, an absent optional
// value as null; identifiers and hashes are lower-case hexadecimal texts.
//
//   author_chapter_count                the number of stored chapter manifests
//   author_drafts                       the drafts file's array of AuthorDraft
//   author_comic_summaries              a list of AuthorComicSummary
//   prepare_author_chapter_preview      ChapterPreview
//   publish_chapter                     PublishChapterResult
//   author_gift_state                   AuthorGiftOperationView, or null
//   prepare_author_gift, confirm_author_gift   AuthorGiftOperationView
//
// The inputs (ServicePaymentInput with its ComicOfferInput entries, DiscoveryInput) carry
// the page's input as entered (amounts, chain id, counts as text) and are read with
// decode_json<T>: object or positional array form, other keys skipped, a repeated key
// "duplicate field `k`", null refused for every text, an object's entries visited in
// ascending bytewise key order, which decides the failure reported first. The sharing
// feature's contract (app/sharing/sharing_contract.hpp) takes the same inputs. The bodies
// are registered by publishing_commands.cpp, which holds the one copy of each JSON writer
// and maps the payment inputs to the core's offer choices. Plain values and pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/author/author_draft.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

namespace ruded::app::contract {

using records::empty_when_missing;
using records::field;
using records::For;
using records::JsonEntryOrder;
using records::null_when_absent;
using records::record;
using records::UnknownKeys;

// Neither key is marked empty_when_missing, so a page without tags sends an empty list instead of
// leaving the key out.
struct DiscoveryInput {
  std::string index_url;
  std::vector<std::string> tags;
  // Compares member by member, and the lists in order: the tags a, b and b, a make two unequal
  // inputs.
  friend bool operator==(const DiscoveryInput&, const DiscoveryInput&) = default;
};

// The order of the fields is part of the format: it is the order of the written keys and of the
// positional array form, where the first element is the index URL and the second the list of tags.
// Reordering them changes what an array means.
constexpr auto describe(For<DiscoveryInput>) {
  return record<DiscoveryInput>("DiscoveryInput", UnknownKeys::Skip, field("indexUrl", &DiscoveryInput::index_url),
                                field("tags", &DiscoveryInput::tags));
}
// With both keys wrong in one object, indexUrl is reported first, wherever it stands in the text,
// because "i" sorts before "t".
constexpr JsonEntryOrder json_entry_order(For<DiscoveryInput>) { return JsonEntryOrder::Sorted; }

// Offer terms for one comic, used as the entries of ServicePaymentInput::comic_offers. All five
// keys are expected here, although the four that ServicePaymentInput shares with it may be missing
// there.
struct ComicOfferInput {
  std::string comic_id;
  // Decides whether the entry counts when merge_comic_offer_inputs folds two requests: an incoming
  // entry with an empty list is ignored, and a stored entry with products is kept over an incoming
  // one.
  std::vector<std::string> access_products;
  std::string bundle_amount_minor;
  std::string subscription_amount_minor;
  // Seconds as text, so a day is "86400". Decoding does not check that it is a number; that is
  // left to whoever reads the choices.
  std::string subscription_duration_secs;
  friend bool operator==(const ComicOfferInput&, const ComicOfferInput&) = default;
};

constexpr auto describe(For<ComicOfferInput>) {
  return record<ComicOfferInput>("ComicOfferInput", UnknownKeys::Skip, field("comicId", &ComicOfferInput::comic_id),
                                 field("accessProducts", &ComicOfferInput::access_products),
                                 field("bundleAmountMinor", &ComicOfferInput::bundle_amount_minor),
                                 field("subscriptionAmountMinor", &ComicOfferInput::subscription_amount_minor),
                                 field("subscriptionDurationSecs", &ComicOfferInput::subscription_duration_secs));
}
// Sorted order differs from the field order above: accessProducts and bundleAmountMinor are
// visited before comicId, so a bad product list is reported ahead of a bad comic id.
constexpr JsonEntryOrder json_entry_order(For<ComicOfferInput>) { return JsonEntryOrder::Sorted; }

// The payment terms of a request: the connection and price in the first six members, the wider
// offers in the next four, and separate terms for single comics in comic_offers. Everything is
// kept as text, so a successful decode says nothing about whether a number or an address is valid.
struct ServicePaymentInput {
  std::string rail;
  std::string rpc_url;
  std::string chain_id;
  std::string token_address;
  // Text keeps every digit. With a token of 18 decimals one whole token is 1000000000000000000
  // minor units, far above 9007199254740991, up to which a double holds every whole number
  // exactly.
  std::string amount_minor;
  std::string confirmations;
  std::vector<std::string> access_products;
  std::string bundle_amount_minor;
  std::string subscription_amount_minor;
  std::string subscription_duration_secs;
  // May hold several comics. Nothing in this type or its decoding description rules out two
  // entries with the same comic_id.
  std::vector<ComicOfferInput> comic_offers;
  friend bool operator==(const ServicePaymentInput&, const ServicePaymentInput&) = default;
};

// The first six keys have to be present. The last five may be left out and then become an empty
// list or an empty text, so a request with only rail to confirmations still decodes, with no
// products and no comic offers. That covers a missing key only: null is still refused for a text.
constexpr auto describe(For<ServicePaymentInput>) {
  using S = ServicePaymentInput;
  return record<S>("ServicePaymentInput", UnknownKeys::Skip, field("rail", &S::rail), field("rpcUrl", &S::rpc_url),
                   field("chainId", &S::chain_id), field("tokenAddress", &S::token_address),
                   field("amountMinor", &S::amount_minor), field("confirmations", &S::confirmations),
                   field("accessProducts", &S::access_products, empty_when_missing),
                   field("bundleAmountMinor", &S::bundle_amount_minor, empty_when_missing),
                   field("subscriptionAmountMinor", &S::subscription_amount_minor, empty_when_missing),
                   field("subscriptionDurationSecs", &S::subscription_duration_secs, empty_when_missing),
                   field("comicOffers", &S::comic_offers, empty_when_missing));
}
// Applies to the keys of this object; the entries of comicOffers follow the same rule through
// their own overload. Here accessProducts comes first and tokenAddress last.
constexpr JsonEntryOrder json_entry_order(For<ServicePaymentInput>) { return JsonEntryOrder::Sorted; }

// One chapter's row inside AuthorComicSummary::chapters. It repeats the chapter's rail, asset and
// amount, so a page can show the price without a second command.
struct ChapterOfferSummary {
  std::string chapter_id;
  std::string title;
  std::string rail;
  std::string payment_asset;
  std::string amount_minor;
  // Some page is neither in this device's blob directory nor named on hosted storage (a
  // chapter restored from a backup, which holds no page blobs).
  bool pages_missing = false;
  friend bool operator==(const ChapterOfferSummary&, const ChapterOfferSummary&) = default;
};
// Records the program answers with refuse unknown keys when read, while the inputs above skip
// them. A field added here therefore makes the new text unreadable to a reader that still has the
// old list.
constexpr auto describe(For<ChapterOfferSummary>) {
  using R = ChapterOfferSummary;
  return record<R>("ChapterOfferSummary", UnknownKeys::Refuse, field("chapterId", &R::chapter_id),
                   field("title", &R::title), field("rail", &R::rail), field("paymentAsset", &R::payment_asset),
                   field("amountMinor", &R::amount_minor), field("pagesMissing", &R::pages_missing));
}

struct AuthorComicSummary {
  std::string comic_id;
  std::string title;
  std::string summary;
  std::string content_language;
  bool publisher_is_author = false;
  // Absent is different from empty: without a value the key is still written, as null, so a page
  // has to test for null before using the name.
  std::optional<std::string> author_name;
  std::vector<ChapterOfferSummary> chapters;
  friend bool operator==(const AuthorComicSummary&, const AuthorComicSummary&) = default;
};
// A comic without chapters is written with "chapters":[], and one without an author name with
// "authorName":null; neither key disappears.
constexpr auto describe(For<AuthorComicSummary>) {
  using R = AuthorComicSummary;
  return record<R>("AuthorComicSummary", UnknownKeys::Refuse, field("comicId", &R::comic_id), field("title", &R::title),
                   field("summary", &R::summary), field("contentLanguage", &R::content_language),
                   field("publisherIsAuthor", &R::publisher_is_author),
                   field("authorName", &R::author_name, null_when_absent), field("chapters", &R::chapters));
}

// The state of a gift as the three gift commands report it. The intent_id is the value
// confirm_author_gift takes back as an argument, so a page has to keep it between preparing and
// confirming.
struct AuthorGiftOperationView {
  // The only member that may be absent; a reader must accept null here even when the intent id is
  // set.
  std::optional<std::string> operation_id;
  std::string intent_id;
  std::string publisher_id;
  std::string chapter_id;
  std::uint8_t selected_total = 0;
  std::uint8_t confirmed_total = 0;
  std::uint8_t committed_recipients = 0;
  // Unsigned and eight bits wide like the other counts, so a negative difference cannot be held: 2
  // minus 3 stored here would read as 255.
  std::uint8_t pending_delta = 0;
  // Free text as far as this record goes: the set of possible values is not fixed here, and
  // decoding accepts any text.
  std::string status;
  friend bool operator==(const AuthorGiftOperationView&, const AuthorGiftOperationView&) = default;
};
constexpr auto describe(For<AuthorGiftOperationView>) {
  using R = AuthorGiftOperationView;
  return record<R>("AuthorGiftOperationView", UnknownKeys::Refuse,
                   field("operationId", &R::operation_id, null_when_absent), field("intentId", &R::intent_id),
                   field("publisherId", &R::publisher_id), field("chapterId", &R::chapter_id),
                   field("selectedTotal", &R::selected_total), field("confirmedTotal", &R::confirmed_total),
                   field("committedRecipients", &R::committed_recipients), field("pendingDelta", &R::pending_delta),
                   field("status", &R::status));
}

// Describes an opened preview but carries no page data. The page then fetches the images piece by
// piece with load_author_preview_page_chunk, passing render_id back together with a page index and
// an offset.
struct ChapterPreview {
  std::string title;
  std::string media_type;
  // A 64-bit number. A reader that keeps JSON numbers as doubles gets it back exactly only up to
  // 9007199254740991, and an altered id would no longer match.
  std::uint64_t render_id = 0;
  std::uint64_t page_count = 0;
  bool offline = false;
  friend bool operator==(const ChapterPreview&, const ChapterPreview&) = default;
};
constexpr auto describe(For<ChapterPreview>) {
  using R = ChapterPreview;
  return record<R>("ChapterPreview", UnknownKeys::Refuse, field("title", &R::title), field("mediaType", &R::media_type),
                   field("renderId", &R::render_id), field("pageCount", &R::page_count), field("offline", &R::offline));
}

// Also the answer for a chapter that was already published, which returns its stored result;
// receiving it does not prove that this call wrote anything. The two ids and two hashes are all
// plain texts, so only the member names keep them apart.
struct PublishChapterResult {
  std::string chapter_id;
  std::string comic_id;
  std::string manifest_hash;
  std::string comic_manifest_hash;
  std::uint64_t page_count = 0;
  std::uint64_t encrypted_variants = 0;
  bool gift_available = false;
  friend bool operator==(const PublishChapterResult&, const PublishChapterResult&) = default;
};
constexpr auto describe(For<PublishChapterResult>) {
  using R = PublishChapterResult;
  return record<R>("PublishChapterResult", UnknownKeys::Refuse, field("chapterId", &R::chapter_id),
                   field("comicId", &R::comic_id), field("manifestHash", &R::manifest_hash),
                   field("comicManifestHash", &R::comic_manifest_hash), field("pageCount", &R::page_count),
                   field("encryptedVariants", &R::encrypted_variants), field("giftAvailable", &R::gift_available));
}

}  // namespace ruded::app::contract

namespace ruded::payment {
// A declaration is enough for the return types below and keeps the payment header out of this one.
// Code that calls offer_choices needs the full type and must include
// native/payment/offer_inputs.hpp, as publishing_commands.cpp does.
struct OfferChoices;
}  // namespace ruded::payment

namespace ruded::app::contract {

// The core's offer choices of a page input (its products, prices and duration), made in
// publishing_commands.cpp; the rail is read from ServicePaymentInput itself.
[[nodiscard]] payment::OfferChoices offer_choices(const ServicePaymentInput& input);
[[nodiscard]] payment::OfferChoices offer_choices(const ComicOfferInput& input);

}  // namespace ruded::app::contract

namespace ruded::app::commands {

// A command is a type that is never filled itself: kName is the name pages call, kRuns says how it
// runs, Args holds the decoded values and kParams ties each argument to its member. The body is
// attached to the type by register_publishing_commands.
struct AuthorChapterCount {
  static constexpr std::string_view kName = "author_chapter_count";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  // Empty because Args has no members. A member added to Args needs an entry here too, since this
  // list is what connects arguments to members.
  static constexpr std::tuple<> kParams{};
};

struct AuthorDrafts {
  static constexpr std::string_view kName = "author_drafts";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct SaveAuthorDraft {
  static constexpr std::string_view kName = "save_author_draft";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    // The whole draft travels as one argument, an object with the layout from author_draft.hpp, so
    // a change of that type changes this command's input as well.
    author::AuthorDraft draft;
  };
  // Stands after Args because the member pointers need the struct to be declared first; the other
  // commands follow the same order.
  static constexpr auto kParams = std::make_tuple(arg("draft", &Args::draft));
};

struct DeleteAuthorDraft {
  static constexpr std::string_view kName = "delete_author_draft";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string draft_id;
  };
  static constexpr auto kParams = std::make_tuple(arg("draftId", &Args::draft_id));
};

struct AuthorComicSummaries {
  static constexpr std::string_view kName = "author_comic_summaries";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
  };
  // The secret goes through device_secret instead of arg, so its argument name is set in that
  // helper and not spelled out in each command.
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase));
};

struct UpdateAuthorStory {
  static constexpr std::string_view kName = "update_author_story";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string story_id;
    std::string comic_title;
    std::string comic_summary;
    std::string content_language;
    bool publisher_is_author = false;
    // Has no absent state, unlike AuthorComicSummary::author_name, so a story without a name can
    // only be expressed by an empty text.
    std::string author_name;
  };
  static constexpr auto kParams = std::make_tuple(
      device_secret(&Args::passphrase), arg("storyId", &Args::story_id), arg("comicTitle", &Args::comic_title),
      arg("comicSummary", &Args::comic_summary), arg("contentLanguage", &Args::content_language),
      arg("publisherIsAuthor", &Args::publisher_is_author), arg("authorName", &Args::author_name));
};

// Starts a page import and answers with a token. The chunk, stage and discard commands take that
// token as importToken, so this call has to come first.
struct BeginChapterPageImport {
  static constexpr std::string_view kName = "begin_chapter_page_import";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct StageChapterPageChunk {
  static constexpr std::string_view kName = "stage_chapter_page_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
    // The Base64 text of "chunkBase64", or the chunk's bytes when the call carries them.
    ChunkArgument chunk;
  };
  // chunk_arg takes the place of arg because the value can arrive in two forms under one name. As
  // Base64, every 3 bytes cost 4 characters, so a 3 MiB chunk becomes 4 MiB of text.
  static constexpr auto kParams =
      std::make_tuple(arg("importToken", &Args::import_token), chunk_arg("chunkBase64", &Args::chunk));
};

// Takes the import token and answers with a token of its own. The two are not the same argument:
// this command reads importToken, while load_staged_chapter_page_chunk reads token.
struct StageChapterPage {
  static constexpr std::string_view kName = "stage_chapter_page";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("importToken", &Args::import_token));
};

struct DiscardChapterPageImport {
  static constexpr std::string_view kName = "discard_chapter_page_import";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("importToken", &Args::import_token));
};

struct LoadStagedChapterPageChunk {
  static constexpr std::string_view kName = "load_staged_chapter_page_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string token;
    // The answer is one chunk, so a page that wants the whole image repeats the call with a
    // growing offset, starting at 0.
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("token", &Args::token), arg("offset", &Args::offset));
};

// Works on staged pages, several in one call, whereas discard_chapter_page_import drops a single
// import by its import token.
struct DiscardStagedChapterPages {
  static constexpr std::string_view kName = "discard_staged_chapter_pages";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::vector<std::string> staged_pages;
  };
  static constexpr auto kParams = std::make_tuple(arg("stagedPages", &Args::staged_pages));
};

struct PublishChapter {
  static constexpr std::string_view kName = "publish_chapter";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string story_id;
    std::string comic_title;
    std::string comic_summary;
    std::string content_language;
    bool publisher_is_author = false;
    std::string author_name;
    std::string chapter_title;
    std::uint64_t chapter_number = 0;
    // The list keeps the order and any repeats as sent. Publication needs at least one entry and
    // refuses more than 500.
    std::vector<std::string> staged_pages;
    // Goes together with backup_presign_url: hosted publication without a broker is refused, and
    // local-only storage uses neither.
    std::string hosted_storage_url;
    crypto::SecureString hosted_storage_token;  // write credentials of the author's storage
    std::string backup_presign_url;
    // A wiping string like the hosted token; carrying it in a std::string on the way would leave
    // copies in freed memory.
    crypto::SecureString backup_presign_token;
    // Without a value the chapter is published with no signed offer. That differs from an input
    // whose texts are empty, which counts as given terms and gets checked.
    std::optional<contract::ServicePaymentInput> payment;
    std::optional<contract::DiscoveryInput> discovery;
  };
  // Sixteen entries for the sixteen members of Args. Many neighbours share a type, for example the
  // two URLs or the two tokens, so a wrong member pointer would compile and silently send a value
  // to the wrong place.
  static constexpr auto kParams = std::make_tuple(
      device_secret(&Args::passphrase), arg("storyId", &Args::story_id), arg("comicTitle", &Args::comic_title),
      arg("comicSummary", &Args::comic_summary), arg("contentLanguage", &Args::content_language),
      arg("publisherIsAuthor", &Args::publisher_is_author), arg("authorName", &Args::author_name),
      arg("chapterTitle", &Args::chapter_title), arg("chapterNumber", &Args::chapter_number),
      arg("stagedPages", &Args::staged_pages), arg("hostedStorageUrl", &Args::hosted_storage_url),
      arg("hostedStorageToken", &Args::hosted_storage_token), arg("backupPresignUrl", &Args::backup_presign_url),
      arg("backupPresignToken", &Args::backup_presign_token), arg("payment", &Args::payment),
      arg("discovery", &Args::discovery));
};

struct PrepareAuthorChapterPreview {
  static constexpr std::string_view kName = "prepare_author_chapter_preview";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string chapter_id;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("chapterId", &Args::chapter_id));
};

// Carries no device secret, since the render_id refers to a preview that was opened with one. The
// page index selects the page and the offset the place within its data.
struct LoadAuthorPreviewPageChunk {
  static constexpr std::string_view kName = "load_author_preview_page_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::uint64_t render_id = 0;
    std::uint64_t page_index = 0;
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("renderId", &Args::render_id),
                                                  arg("pageIndex", &Args::page_index), arg("offset", &Args::offset));
};

// Takes no render_id, so a caller cannot choose which preview to stop; the command acts on what
// the author network state holds.
struct StopAuthorChapterPreview {
  static constexpr std::string_view kName = "stop_author_chapter_preview";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct AuthorGiftState {
  static constexpr std::string_view kName = "author_gift_state";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string chapter_id;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("chapterId", &Args::chapter_id));
};

struct PrepareAuthorGift {
  static constexpr std::string_view kName = "prepare_author_gift";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string chapter_id;
    // Eight bits wide, matching selected_total in AuthorGiftOperationView, so 255 is the largest
    // total that can be expressed.
    std::uint8_t selected_total = 0;
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase), arg("chapterId", &Args::chapter_id),
                                                  arg("selectedTotal", &Args::selected_total));
};

// Repeats the chapter and the total beside the intent id, so the confirming function receives all
// three from the page and not just a reference to the prepared gift.
struct ConfirmAuthorGift {
  static constexpr std::string_view kName = "confirm_author_gift";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string intent_id;
    std::string chapter_id;
    std::uint8_t selected_total = 0;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("intentId", &Args::intent_id),
                      arg("chapterId", &Args::chapter_id), arg("selectedTotal", &Args::selected_total));
};

}  // namespace ruded::app::commands

// One copy of each JSON writer, in publishing_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::DiscoveryInput);
// These lines stand outside the namespaces and therefore name each type in full, as do their
// counterparts in publishing_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::ComicOfferInput);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::ServicePaymentInput);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::ChapterOfferSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::AuthorComicSummary);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::AuthorGiftOperationView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::ChapterPreview);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::PublishChapterResult);
