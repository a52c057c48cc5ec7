// A valid publisher catalogue for tests and benchmarks, built from payloads that a test
// may change before signing: a publisher at sequence 2 with its history, one comic at
// sequence 2 with its history, one chapter with a chapter offer, one product offer signed
// by a delegate, one delegation and one revocation (of nothing in the catalogue).
// build() wires the hashes (previous links, the comic's chapter list, the chapter's offer)
// and signs; a test breaks one rule either in the payloads or in the signed catalogue.
// Header-only; for code that links ruded_native.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "native/records/catalog.hpp"
#include "support/test_publisher.hpp"

namespace ruded::testing {

inline constexpr std::uint64_t kCatalogNow = 1'700'000'000;

struct CatalogParts {
  TestPublisher publisher;
  TestKey delegate = test_key(0x22);
  records::PublisherManifest publisher1;
  records::PublisherManifest publisher2;
  records::ComicManifest comic1;
  records::ComicManifest comic2;
  records::ChapterManifest chapter;
  records::ChapterOffer offer;
  records::ProductOffer product;
  records::Delegation delegation;
  records::Revocation revocation;

  CatalogParts() {
    publisher1 = publisher.publisher_payload(1, std::nullopt, kCatalogNow - 100);
    publisher2 = publisher.publisher_payload(2, std::nullopt, kCatalogNow);
    comic1 = publisher.comic_payload(filled(0xC1), 1, std::nullopt, kCatalogNow - 100);
    comic1.chapter_manifests.clear();
    comic2 = publisher.comic_payload(filled(0xC1), 2, std::nullopt, kCatalogNow);

    chapter.publisher_id = publisher.publisher_id();
    chapter.comic_id = filled(0xC1);
    chapter.chapter_id = filled(0xA1);
    chapter.title = "The Pier";
    chapter.pages.push_back(page(0));
    chapter.sequence = 1;
    chapter.issued_at = kCatalogNow;

    offer.publisher_id = publisher.publisher_id();
    offer.chapter_id = chapter.chapter_id;
    offer.rail = "sei-native";
    offer.network = "pacific-1";
    offer.asset = "usei";
    offer.amount_minor = 1'000;
    offer.payee = "sei1payee";
    offer.nonce = filled(0x0F);
    offer.issued_at = kCatalogNow;
    offer.expires_at = kCatalogNow + 86'400;
    offer.offer_version = 1;

    product.publisher_id = publisher.publisher_id();
    product.product = records::ComicBundle{filled(0xC1), {chapter.chapter_id}};
    product.rail = "sei-native";
    product.network = "pacific-1";
    product.asset = "usei";
    product.amount_minor = 5'000;
    product.payee = "sei1payee";
    product.nonce = filled(0x0E);
    product.issued_at = kCatalogNow;
    product.expires_at = kCatalogNow + 86'400;

    delegation = publisher.delegation_payload(delegate.public_key, {records::Capability::SignOffer},
                                              kCatalogNow - 1'000, kCatalogNow + 1'000'000);
    revocation = publisher.revocation_payload(filled(0x99), kCatalogNow);
  }

  [[nodiscard]] static records::PageBlobDescriptor page(std::uint32_t index) {
    records::PageBlobDescriptor p;
    p.page_index = index;
    p.variant = "original";
    p.media_type = "image/avif";
    p.plaintext_size = 1'000;
    p.ciphertext_size = 1'045;
    p.blob_id = filled(0xB0);
    p.locators = {"blob/b0"};
    return p;
  }

  template <class P>
  [[nodiscard]] v1::SignedObject<P> by_root(std::string_view kind, P payload) const {
    return sign_with(publisher.root(), kind, std::move(payload));
  }

  [[nodiscard]] records::PublisherCatalog build() const {
    records::PublisherCatalog c;
    auto signed_offer = by_root(v1::kChapterOfferKind, offer);
    auto chapter_payload = chapter;
    chapter_payload.offer = hash_of(signed_offer);
    auto signed_chapter = by_root(v1::kChapterManifestKind, chapter_payload);

    auto c1 = by_root(v1::kComicManifestKind, comic1);
    auto comic2_payload = comic2;
    comic2_payload.previous = hash_of(c1);
    comic2_payload.chapter_manifests = {hash_of(signed_chapter)};
    auto c2 = by_root(v1::kComicManifestKind, comic2_payload);

    auto p1 = by_root(v1::kPublisherManifestKind, publisher1);
    auto publisher2_payload = publisher2;
    publisher2_payload.previous = hash_of(p1);
    auto p2 = by_root(v1::kPublisherManifestKind, publisher2_payload);

    c.publisher = p2;
    c.publisher_history = {p1, p2};
    c.delegations = {by_root(v1::kDelegationKind, delegation)};
    c.revocations = {by_root(v1::kRevocationKind, revocation)};
    c.comics = {c2};
    c.comic_history = {c1, c2};
    c.chapters = {signed_chapter};
    c.offers = {signed_offer};
    c.product_offers = {sign_with(delegate, v1::kProductOfferKind, product)};
    return c;
  }

  // The object's payload changed and signed again by the root key.
  template <class P, class F>
  [[nodiscard]] v1::SignedObject<P> resigned(const v1::SignedObject<P>& object, F change) const {
    P payload = object.payload;
    change(payload);
    return by_root(object.kind, std::move(payload));
  }
};

// Fills the parts' chapter with pages of eight locators and shortens the last ones until
// `size_of()` (the caller's catalogue built from `parts`) is exactly `target` bytes.
template <class SizeOf>
void fit_chapter_pages(CatalogParts& parts, std::size_t target, SizeOf size_of) {
  constexpr std::size_t kLocatorBytes = 2'048;
  constexpr std::size_t kShortest = 256;  // every locator keeps its 3-byte CBOR text head
  const auto set_pages = [&](std::uint32_t count) {
    parts.chapter.pages.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      auto page = CatalogParts::page(i);
      page.locators.assign(8, std::string(kLocatorBytes, 'l'));
      parts.chapter.pages.push_back(std::move(page));
    }
  };
  set_pages(30);
  const std::size_t at30 = size_of();
  set_pages(31);
  const std::size_t per_page = size_of() - at30;
  auto count = static_cast<std::uint32_t>(30 + (target - at30 + per_page - 1) / per_page);
  set_pages(count);
  while (size_of() < target) set_pages(++count);
  // The first locator stays mid-range to absorb the few bytes that each new signature
  // and hash (arrays of small integers) adds or takes away.
  std::string& knob = parts.chapter.pages.front().locators.front();
  knob.resize(kLocatorBytes / 2);
  std::size_t excess = size_of() - target;
  for (auto page = parts.chapter.pages.rbegin(); excess != 0 && page != parts.chapter.pages.rend(); ++page) {
    for (auto& locator : page->locators) {
      const std::size_t cut = std::min(excess, locator.size() - kShortest);
      locator.resize(locator.size() - cut);
      excess -= cut;
    }
  }
  for (int i = 0; i < 200; ++i) {
    const std::size_t size = size_of();
    if (size == target) break;
    knob.resize(knob.size() + target - size, 'l');
    // Another byte value draws other hashes: the fit cannot cycle between two sizes.
    knob.front() = static_cast<char>('a' + i % 26);
  }
}

}  // namespace ruded::testing
