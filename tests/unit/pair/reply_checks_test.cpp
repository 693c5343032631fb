// A phone's reply, from its notified pieces to the verdict: one row per check. Before
// the mac matches, a fault is an error (nothing is told to the phone); after it, a
// fault is a refusal with its own message, which the desktop tells the phone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/pair/macs.hpp"
#include "core/pair/reply_check.hpp"
#include "core/pair/reply_pieces.hpp"
#include "core/pair/request.hpp"
#include "core/util/base64.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/pair/phone_double.hpp"

namespace tavolet::pair {
namespace {

using Notifications = std::vector<std::vector<uint8_t>>;
using testing::cut;
using testing::piece;
using testing::PhoneDouble;
using testing::ReplyMembers;
using testing::reply_text;

// Turns each way of building a reply into notifications, runs them through ReplyPieces and
// judge_reply, and compares the result with one outcome string. A Row's function gets a Context,
// which joins the shared phones with a fixed exchange; drive() hands over the pieces in order and
// judges the text once it is whole. Most faults are made by changing one part of a good reply, so
// whether the mac is computed before or after the change decides which check is reached. The last
// two tests skip the pieces and call judge_reply directly, for the transcript in a refusal and for
// the name shown.
const std::string jwk = R"({"crv":"P-256","kty":"EC","x":"x","y":"y"})";
const std::string pc_name = "desk";
const Secret secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Secret other_secret{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
// The bytes not listed are zero, here and in other_nonce.
const Nonce nonce{0x5e, 0x0b, 0x7a};
const Nonce other_nonce{9};

// Lets a row make a reply for another secret, nonce or computer name, while the reply is still
// judged against the Context's own exchange.
Exchange exchange_with(const Secret& s, const Nonce& n, std::string_view name = pc_name) {
  return Exchange{*pair_request(s, jwk, n, name), s, n, std::string(name), jwk};
}

// What a row can build its notifications from.
struct Phones {
  // Has to stay first: members are initialised in the order they are declared, and the keys below
  // are made with this directory's path.
  testing::TempHome scratch;
  PhoneDouble p256 = PhoneDouble::example();
  // On the same curve as p256, so a proof by this key fails because of the key and not because of
  // the curve or the signature's size.
  PhoneDouble other_p256 = PhoneDouble::make("P-256", "Other", scratch.path());
  PhoneDouble p384 = PhoneDouble::make("P-384", "Phone 384", scratch.path());
  PhoneDouble p521 = PhoneDouble::make("P-521", "Phone 521", scratch.path());
  PhoneDouble rsa = PhoneDouble::make("RSA-2048", "RSA phone", scratch.path());
  // An EC key like the good ones but on a curve that is not accepted, which separates the check of
  // the curve from the check of the key type that rsa meets.
  PhoneDouble k256 = PhoneDouble::make("secp256k1", "Koblitz phone", scratch.path());
};

// Keeps a reference to the phones, which must therefore outlive it; phones() returns an object
// that lasts for the whole run.
struct Context {
  const Phones& phones;
  Exchange exchange = exchange_with(secret, nonce);

  // The default deviceId is the same "phone-2" that Row expects by default, so an accepted row has
  // to name an id just when it uses another.
  ReplyMembers good(const PhoneDouble& phone, std::string_view device_id = "phone-2") const {
    return testing::good_reply(phone, exchange, device_id);
  }
  ReplyMembers good() const { return good(phones.p256); }
  // The mac is right for whatever bytes are given as the certificate, so the reply gets past the
  // mac and the fault shows up in the certificate or proof checks.
  ReplyMembers made_for(std::span<const uint8_t> certificate, const PhoneDouble& signer,
                        std::string_view device_id = "phone-2") const {
    return testing::made_for(exchange, certificate, device_id, signer);
  }
  ReplyMembers declined(std::string_view error) const { return testing::declined_reply(exchange, error); }
  // Works T out from the file's constants and not from the exchange member, so the two must keep
  // describing the same exchange.
  Digest transcript(const PhoneDouble& phone, std::string_view device_id = "phone-2") const {
    return *transcript_digest(jwk, nonce, pc_name, device_id, phone.certificate());
  }
  // Piece 0 of 1 completes the reply at once, for rows that are not about the pieces.
  static Notifications whole(const ReplyMembers& members) { return {piece(0, 1, reply_text(members))}; }
  static Notifications whole(std::string_view text) { return {piece(0, 1, text)}; }
};

struct Row {
  const char* what;
  std::function<Notifications(const Context&)> notifications;
  // "accepted", "declined: <text>", "refused: <message>", "incomplete" (the reply
  // never became whole), or the start of the error's message.
  std::string outcome;
  std::string device_id = "phone-2";
  // A pointer to member lets the table name a phone without holding one; the test applies it to
  // phones().
  PhoneDouble Phones::*phone = &Phones::p256;  // whose certificate an accepted row gives
};

// The change is made after the mac and proof were computed, and neither is computed again. A new
// deviceId or certificate therefore no longer fits the mac and ends in an error, while a new proof
// leaves the mac matching, since T does not cover the proof, and ends in a refusal. To test a bad
// certificate behind a good mac, use Context::made_for instead.
template <class Change>
std::function<Notifications(const Context&)> good_but(Change change) {
  return [change](const Context& c) {
    auto members = c.good();
    change(c, members);
    return c.whole(members);
  };
}

// The same message serves for a wrong secret, nonce, name, deviceId or certificate, as the mac
// cannot tell which of them differed.
const std::string not_for_this_code = "The phone's reply was not made for this code";

// The rows follow the order of the checks: pieces, JSON, declined replies, needed members, mac,
// deviceId, certificate, proof. A row's fault should be the first one its reply meets, or an
// earlier check answers in its place.
std::vector<Row> rows() {
  using C = const Context&;
  using M = ReplyMembers&;
  return {
      // The pieces.
      {"one piece", [](C c) { return c.whole(c.good()); }, "accepted"},
      {"pieces out of order",
       [](C c) {
         // Piece 5 still comes last, so the reply becomes whole on the final notification and the
         // others must have been placed by their index.
         auto pieces = cut(reply_text(c.good()), 6);
         return Notifications{pieces[1], pieces[0], pieces[4], pieces[3], pieces[2], pieces[5]};
       },
       "accepted"},
      {"a piece repeated with the same bytes",
       [](C c) {
         // The repeat is the third notification of a reply of three pieces. If arrivals were
         // counted instead of distinct indexes, the reply would be taken as whole here, without
         // piece 2.
         auto pieces = cut(reply_text(c.good()), 3);
         return Notifications{pieces[1], pieces[0], pieces[1], pieces[2]};
       },
       "accepted"},
      {"empty pieces among the others",
       [](C c) {
         // Pieces 0 and 2 carry no bytes but must still count as arrived; otherwise the reply
         // would wait for them for good. The text itself is split after 100 bytes between pieces 1
         // and 3.
         std::string text = reply_text(c.good());
         return Notifications{piece(2, 4, ""), piece(1, 4, text.substr(0, 100)), piece(0, 4, ""),
                              piece(3, 4, text.substr(100))};
       },
       "accepted"},
      {"a reply of exactly 65,536 bytes",
       [](C c) {
         // Spaces after a JSON object are allowed, so the padding changes the length and nothing
         // else. In 400 pieces that makes about 164 bytes each.
         std::string text = reply_text(c.good());
         text.resize(65536, ' ');
         return cut(text, 400);
       },
       "accepted"},
      {"a missing piece",
       [](C c) {
         auto pieces = cut(reply_text(c.good()), 4);
         return Notifications{pieces[0], pieces[1], pieces[3]};
       },
       "incomplete"},
      {"no reply", [](C) { return Notifications{}; }, "incomplete"},
      {"a second count",
       [](C c) {
         // The count from the first piece holds for the whole reply, and the message gives it
         // before the one that disagrees.
         std::string text = reply_text(c.good());
         return Notifications{piece(0, 3, text.substr(0, 10)), piece(1, 4, text.substr(10, 10))};
       },
       "The phone's reply is not valid: its pieces disagree on their number (3, then 4)"},
      {"a clashing repeat",
       [](C c) {
         auto pieces = cut(reply_text(c.good()), 3);
         // Just the last payload byte changes, so the index and count still agree with the first
         // copy. Piece 2 is held back to the end so that the clash comes before the reply is
         // whole.
         auto changed = pieces[1];
         changed.back() ^= 1;
         return Notifications{pieces[1], pieces[0], changed, pieces[2]};
       },
       "The phone's reply is not valid: piece 1 came twice with other bytes"},
      {"an index at the count", [](C c) { return Notifications{cut(reply_text(c.good()), 3)[0], piece(3, 3, "x")}; },
       "The phone's reply is not valid: piece 3 is beyond its count of 3"},
      {"a count of zero", [](C) { return Notifications{piece(0, 0, "{}")}; },
       "The phone's reply is not valid: piece 0 is beyond its count of 0"},
      {"a piece shorter than its header", [](C) { return Notifications{{0, 0, 1}}; },
       "The phone's reply is not valid: a piece is shorter than its 4-byte header"},
      {"a reply of 65,537 bytes",
       [](C c) {
         std::string text = reply_text(c.good());
         // One byte over the limit, with the same harmless padding as the row that is accepted at
         // 65,536.
         text.resize(65537, ' ');
         return cut(text, 400);
       },
       "The phone's reply is not valid: it is longer than 65,536 bytes"},
      // The JSON text.
      {"an empty reply", [](C) { return Notifications{piece(0, 1, "")}; }, "The phone's reply is not valid: it is empty"},
      {"not JSON", [](C c) { return c.whole("pair me"); }, "The phone's reply is not valid: it is not a JSON object"},
      {"broken JSON", [](C c) { return c.whole(R"({"type":"pair",})"); },
       "The phone's reply is not valid: trailing comma at line 1 column 16"},
      {"not UTF-8", [](C c) { return c.whole("{\"error\":\"\xC3\",\"type\":\"pair\"}"); },
       "The phone's reply is not valid: it is not UTF-8 text"},
      {"an array", [](C c) { return c.whole(R"(["pair"])"); }, "The phone's reply is not valid: it is not a JSON object"},
      {"text after the object", [](C c) { return c.whole(reply_text(c.good()) + "{}"); },
       "The phone's reply is not valid: trailing characters at line 1 column"},
      {"a member twice", good_but([](C, M m) { m.raw_members = R"("deviceId":"phone-3")"; }),
       "The phone's reply is not valid: duplicate field `deviceId`"},
      {"a member that is not a string",
       good_but([](C, M m) {
         // The string member is taken out first; left in, it would make the raw one a duplicate
         // and that error would come instead.
         m.device_id.reset();
         m.raw_members = R"("deviceId":2)";
       }),
       "The phone's reply is not valid: deviceId: invalid type: integer `2`, expected a string"},
      {"another type", good_but([](C, M m) { m.type = "qes"; }), "The phone's reply is not valid: its type is not \"pair\""},
      {"no type", good_but([](C, M m) { m.type.reset(); }), "The phone's reply is not valid: missing field `type`"},
      // A declined pairing: its mac covers the nonce and the text as sent.
      {"declined", [](C c) { return c.whole(c.declined("Not now")); }, "declined: Not now"},
      {"declined with control and reordering characters",
       [](C c) { return c.whole(c.declined("No\n\x1b[31m \xE2\x80\xAE" "evil\xC2\x85")); },
       "declined: No\\u{000A}\\u{001B}[31m \\u{202E}evil\\u{0085}"},
      {"declined without a reason", [](C c) { return c.whole(c.declined("\t")); }, "declined: no reason given"},
      {"declined at length, cut at a character",
       [](C c) { return c.whole(c.declined(std::string(250, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")); },
       "declined: " + std::string(250, 'a') + "\xC3\xA9\xE2\x80\xA6"},
      {"declined with a mac under another code's secret",
       [](C c) {
         auto members = c.declined("Not now");
         // The text and type stay as they were and just the mac is taken from the other exchange,
         // so the secret is the one thing that differs.
         members.mac = testing::declined_reply(exchange_with(other_secret, nonce), "Not now").mac;
         return c.whole(members);
       },
       not_for_this_code},
      {"declined with a mac over another nonce",
       [](C c) {
         auto members = c.declined("Not now");
         members.mac = testing::declined_reply(exchange_with(secret, other_nonce), "Not now").mac;
         return c.whole(members);
       },
       not_for_this_code},
      {"declined with another text than its mac's",
       [](C c) {
         auto members = c.declined("Not now");
         // The text is shown to the user's side as the phone's reason, so the mac has to cover it:
         // words swapped on the way make the reply an error and not a declined pairing.
         members.error = "Not now, try the other computer";
         return c.whole(members);
       },
       not_for_this_code},
      {"declined without a mac", [](C c) { return c.whole(ReplyMembers{.error = "Not now"}); },
       "The phone's reply is not valid: mac is missing"},
      {"declined with a mac that is not Base64",
       [](C c) { return c.whole(ReplyMembers{.error = "Not now", .mac = "not Base64"}); },
       "The phone's reply is not valid: mac is not standard Base64"},
      {"declined with another type",
       [](C c) {
         auto members = c.declined("Not now");
         // The mac still matches here, which shows that a declined reply must have the right type
         // as well.
         members.type = "qes";
         return c.whole(members);
       },
       "The phone's reply is not valid: its type is not \"pair\""},
      // The members a reply needs before its mac can be checked.
      {"no deviceId", good_but([](C, M m) { m.device_id.reset(); }), "The phone's reply is not valid: deviceId is missing"},
      {"no certificate", good_but([](C, M m) { m.certificate.reset(); }),
       "The phone's reply is not valid: certificate is missing"},
      {"a certificate in base64url",
       good_but([](C c, M m) { m.certificate = base64::encode_url(c.phones.p256.certificate()); }),
       "The phone's reply is not valid: certificate is not standard Base64"},
      {"no mac", good_but([](C, M m) { m.mac.reset(); }), "The phone's reply is not valid: mac is missing"},
      {"a mac without padding", good_but([](C, M m) { m.mac->pop_back(); }),
       "The phone's reply is not valid: mac is not standard Base64"},
      {"no proof", good_but([](C, M m) { m.proof.reset(); }), "The phone's reply is not valid: proof is missing"},
      // The mac.
      {"a mac under another code's secret",
       [](C c) { return c.whole(testing::good_reply(c.phones.p256, exchange_with(other_secret, nonce), "phone-2")); },
       not_for_this_code},
      {"a mac over another nonce",
       [](C c) { return c.whole(testing::good_reply(c.phones.p256, exchange_with(secret, other_nonce), "phone-2")); },
       not_for_this_code},
      {"a mac over another computer name",
       [](C c) { return c.whole(testing::good_reply(c.phones.p256, exchange_with(secret, nonce, "desk2"), "phone-2")); },
       not_for_this_code},
      {"a mac made for another deviceId", good_but([](C, M m) { m.device_id = "phone-3"; }), not_for_this_code},
      {"a mac made for another certificate",
       good_but([](C c, M m) { m.certificate = base64::encode_standard(c.phones.p384.certificate()); }),
       not_for_this_code},
      {"a mac of 16 bytes",
       good_but([](C, M m) {
         // The first 16 bytes are right and the Base64 is valid, so a comparison over the shorter
         // length would accept it. A short mac counts as one that does not match.
         auto mac = *base64::decode_standard(*m.mac);
         mac.resize(16);
         m.mac = base64::encode_standard(mac);
       }),
       not_for_this_code},
      {"a mac over T under the reply's label, keyed with T's digest",
       good_but([](C c, M m) { m.mac = base64::encode_standard(*proof_digest(c.transcript(c.phones.p256))); }),
       not_for_this_code},
      {"an empty deviceId with a mac that does not match",
       good_but([](C, M m) { m.device_id = ""; }), not_for_this_code},
      // deviceId, once the mac matched.
      {"an empty deviceId", [](C c) { return c.whole(c.good(c.phones.p256, "")); },
       "refused: The phone's reply is not valid: deviceId is empty"},
      {"a deviceId of 128 bytes",
       [](C c) { return c.whole(c.good(c.phones.p256, std::string(63, 'a') + "\xC3\xA9" + std::string(63, 'b'))); },
       "accepted", std::string(63, 'a') + "\xC3\xA9" + std::string(63, 'b')},
      {"a deviceId of 129 bytes", [](C c) { return c.whole(c.good(c.phones.p256, std::string(127, 'a') + "\xC3\xA9")); },
       "refused: The phone's reply is not valid: deviceId is longer than 128 bytes"},
      {"a deviceId with a control character", [](C c) { return c.whole(c.good(c.phones.p256, "phone\a")); },
       "refused: The phone's reply is not valid: deviceId holds a control character"},
      {"a deviceId with a C1 control character", [](C c) { return c.whole(c.good(c.phones.p256, "phone\xC2\x85")); },
       "refused: The phone's reply is not valid: deviceId holds a control character"},
      // The certificate, once the mac matched.
      {"bytes that are not a certificate",
       [](C c) { return c.whole(c.made_for(testing::bytes_of("not DER"), c.phones.p256)); },
       "refused: The phone's certificate cannot be used: it is not one DER X.509 certificate"},
      {"two certificates",
       [](C c) {
         // The mac is made over both certificates together and matches. The first one would parse
         // by itself, so the bytes left after it are what must cause the refusal.
         auto two = c.phones.p256.certificate();
         two.insert(two.end(), c.phones.p384.certificate().begin(), c.phones.p384.certificate().end());
         return c.whole(c.made_for(two, c.phones.p256));
       },
       "refused: The phone's certificate cannot be used: it is not one DER X.509 certificate"},
      {"an RSA certificate", [](C c) { return c.whole(c.good(c.phones.rsa)); },
       "refused: The phone's certificate cannot be used: its key is not an EC key"},
      {"a certificate on secp256k1", [](C c) { return c.whole(c.good(c.phones.k256)); },
       "refused: The phone's certificate cannot be used: its key is on the curve 1.3.132.0.10, not on P-256, P-384 or "
       "P-521"},
      // The proof, once the mac matched.
      {"a proof that is not Base64", good_but([](C, M m) { m.proof = "not base64!"; }),
       "refused: The phone's reply is not valid: proof is not standard Base64"},
      {"a proof by another key", [](C c) { return c.whole(c.made_for(c.phones.p256.certificate(), c.phones.other_p256)); },
       "refused: The phone's proof of its key does not verify"},
      {"a proof over T itself",
       good_but([](C c, M m) { m.proof = base64::encode_standard(c.phones.p256.sign(c.transcript(c.phones.p256))); }),
       "refused: The phone's proof of its key does not verify"},
      {"a proof as r and s",
       good_but([](C c, M m) {
         // The same digest is signed as in a good reply and just the encoding differs, so DER and
         // plain r and s must both be accepted.
         m.proof = base64::encode_standard(c.phones.p256.sign(*proof_digest(c.transcript(c.phones.p256)), true));
       }),
       "accepted"},
      {"a P-384 phone", [](C c) { return c.whole(c.good(c.phones.p384)); }, "accepted", "phone-2", &Phones::p384},
      {"a P-521 phone, its proof as r and s",
       [](C c) {
         auto members = c.good(c.phones.p521);
         // On P-521 r and s need up to 66 bytes each, against 32 on P-256, so the size of a plain
         // signature has to follow the curve of the certificate's key.
         members.proof = base64::encode_standard(c.phones.p521.sign(*proof_digest(c.transcript(c.phones.p521)), true));
         return c.whole(members);
       },
       "accepted", "phone-2", &Phones::p521},
  };
}

// The pieces handed over as the session would, then the whole reply judged.
Result<Verdict> drive(const Notifications& notifications, const Exchange& exchange, bool& whole) {
  // Each call starts with no pieces, so nothing carries over from one row to the next.
  ReplyPieces pieces;
  whole = false;
  for (const auto& notification : notifications) {
    auto added = pieces.add(notification);
    // A bad piece ends the exchange at once with its own message; later notifications are not
    // looked at, and whole stays false.
    if (!added) return std::unexpected(added.error());
    // add gives true once the last missing piece is in, and the text is read only then.
    // Notifications after that point are not handed over.
    if (*added) {
      whole = true;
      return judge_reply(exchange, pieces.text());
    }
  }
  // The pieces ran out before the reply was whole. The message is empty so that it cannot begin
  // with the text another row expects; whole tells the caller what happened.
  return fail("");
}

// Built on the first call and then shared, so the keys are generated once for all the tests here.
// It is const, and rows take copies of certificates before changing them.
const Phones& phones() {
  static const Phones made;
  return made;
}

TEST(JudgeReply, EachCheckGivesItsVerdictOrMessage) {
  const Context context{phones()};
  for (const Row& row : rows()) {
    // Puts the row's description into each failure message, as the checks below are the same lines
    // for all rows.
    SCOPED_TRACE(row.what);
    bool whole = false;
    auto verdict = drive(row.notifications(context), context.exchange, whole);
    // Has to come before the error branch, since an incomplete reply also returns an error, with
    // an empty message.
    if (row.outcome == "incomplete") {
      EXPECT_FALSE(whole);
      continue;
    }
    if (!verdict) {
      // An error is compared by its beginning, so a row may leave out a changing part such as the
      // column number. Every text starts with an empty string, which is why an empty outcome is
      // ruled out.
      EXPECT_TRUE(verdict.error().message.starts_with(row.outcome) && !row.outcome.empty()) << verdict.error().message;
      // A row that expects a verdict must not be satisfied by an error, whatever its message says.
      EXPECT_FALSE(row.outcome.starts_with("accepted") || row.outcome.starts_with("declined: ") ||
                   row.outcome.starts_with("refused: "))
          << verdict.error().message;
      continue;
    }
    // Reached when the mac matched. The three branches turn the verdict back into the form of the
    // outcome column, and here the text must be equal and not just begin alike.
    if (const auto* accepted = std::get_if<Accepted>(&*verdict)) {
      ASSERT_EQ(row.outcome, "accepted");
      EXPECT_EQ(accepted->phone.device_id, row.device_id);
      EXPECT_EQ(accepted->phone.certificate_der, (phones().*row.phone).certificate());
      // T is worked out again from the phone and deviceId the row names. The paired mac and the
      // desktop's proof are made from T, so a wrong one here would spoil the answer to the phone.
      EXPECT_EQ(accepted->transcript, context.transcript(phones().*row.phone, row.device_id));
    } else if (const auto* declined = std::get_if<Declined>(&*verdict)) {
      EXPECT_EQ("declined: " + declined->text, row.outcome);
      // The limit includes the ellipsis of a shortened text: the row with 250 letters and four é
      // sends 258 bytes and gets back 250 + 2 + 3 = 255, with no character cut in half.
      EXPECT_LE(declined->text.size(), declined_text_max_size);
    } else {
      // std::get throws if the verdict holds something else, so a new kind of verdict needs its
      // own branch above.
      EXPECT_EQ("refused: " + std::get<Refused>(*verdict).message, row.outcome);
    }
  }
}

TEST(JudgeReply, ARefusalCarriesTheTranscriptOfWhatThePhoneSent) {
  const Context context{phones()};
  // The secp256k1 certificate is refused after the mac matched, so T is known by then. The refused
  // mac is computed over T, hence the refusal has to carry it. The id "phone-9" differs from the
  // default, so a T made with "phone-2" would not pass.
  auto verdict = judge_reply(context.exchange, reply_text(context.good(phones().k256, "phone-9")));
  ASSERT_TRUE(verdict) << verdict.error().message;
  ASSERT_TRUE(std::holds_alternative<Refused>(*verdict));
  EXPECT_EQ(std::get<Refused>(*verdict).transcript, context.transcript(phones().k256, "phone-9"));
}

TEST(JudgeReply, TheCommonNameIsTheCertificatesElseTheDeviceId) {
  testing::TempHome scratch;
  const Context context{phones()};
  struct Case {
    // The name in the certificate, the deviceId sent with it, and the name expected to be shown.
    std::string cn, device_id, shown;
  };
  // With a name in the certificate the deviceId is not shown; with an empty one "phone-1" takes
  // its place, so there is still something to show.
  const Case cases[] = {
      {"Zoë Example", "phone-1", "Zoë Example"},
      {"", "phone-1", "phone-1"},
  };
  for (const auto& c : cases) {
    // These certificates differ in their names and are not among the shared phones, so they are
    // made here in a directory of the test's own.
    auto phone = PhoneDouble::make("P-256", c.cn, scratch.path());
    auto verdict = judge_reply(context.exchange, reply_text(context.good(phone, c.device_id)));
    // The common name belongs to an accepted phone, so the test stops here if the reply got any
    // other verdict.
    ASSERT_TRUE(verdict && std::holds_alternative<Accepted>(*verdict)) << c.cn;
    EXPECT_EQ(std::get<Accepted>(*verdict).phone.common_name, c.shown);
  }
}

}  // namespace
}  // namespace tavolet::pair
