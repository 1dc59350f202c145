/*
 * Finds spelling dictionaries, picks the ones to use and checks words against them through
 * Hunspell. LinkSystemDictionaries puts links to installed dictionaries into the data directory,
 * and ChooseDictionaries looks for files there, so linking has to come first for a new link to be
 * seen. The resulting choice goes to TSpellChecker::Open, which loads the dictionaries and the
 * user's words. Check, Suggest and AddToUser then work on that loaded state, converting words
 * between UTF-8 and the dictionary's encoding.
 */
#include "send/rules/SpellRules.h"

#include <hunspell.hxx>

#include <algorithm>
#include <cctype>

#include "core/util/atomic_file.h"
#include "core/util/charset.h"

namespace zp::gui {

// Indexed by letter minus 'A', so the entries must stay in alphabetical order. The replacement
// letters start after the colon, and Suggest tries them in the order written.
const std::array<const char*, 26> kFirstLetterAlternatives{
    "A:ED", "B:PVN", "C:SXV", "D:SF", "E:AI", "F:DG", "G:JFH", "H:GJ", "I:EUO",
    "J:HK", "K:CJL", "L:MN",  "M:N",  "N:MB", "O:IP", "P:BO", "Q:CKW", "R:ET",
    "S:CAD", "T:RY", "U:YI", "V:BC", "W:UQE", "X:KZ", "Y:TU", "Z:XS"};

const std::vector<TSystemDictionary>& SystemDictionaryNames(int language) {
    // Debian's hunspell-* packages; the medical word list has no affix file of its own and
    // goes with the American one; no free legal dictionary exists.
    static const std::array<std::vector<TSystemDictionary>, 9> names{{
        {{"en_GB", "en_GB"}},
        {{"nl", "nl"}, {"nl_NL", "nl_NL"}},
        {{"en_US", "en_US"}},
        {{"fr", "fr"}, {"fr_FR", "fr_FR"}},
        {{"de_DE", "de_DE"}, {"de_DE_frami", "de_DE_frami"}},
        {{"it_IT", "it_IT"}},
        {},
        {{"en_med_glut", "en_US"}, {"en-med", "en-med"}},
        {{"es", "es"}, {"es_ES", "es_ES"}},
    }};
    // The function returns a reference, so the empty list for an index outside 0 to 8 must outlive
    // the call.
    static const std::vector<TSystemDictionary> none;
    return language >= 0 && language < 9 ? names[static_cast<std::size_t>(language)] : none;
}

std::vector<int> LinkSystemDictionaries(const std::filesystem::path& dataDir,
                                        const std::filesystem::path& systemDir) {
    std::vector<int> linked;
    std::error_code ec;
    for (int i = 0; i < 9; ++i) {
        const std::string lang = kSpellLanguages[static_cast<std::size_t>(i)];
        const auto dct = dataDir / (lang + ".dct"), aff = dataDir / (lang + ".aff");
        // A language that already has its .dct file is left alone and is not reported as linked.
        if (std::filesystem::exists(dct, ec)) continue;
        for (const auto& d : SystemDictionaryNames(i)) {
            const auto dic = systemDir / (d.Dic + ".dic"), saff = systemDir / (d.Aff + ".aff");
            // Both files of a pair must exist, otherwise the next candidate is tried. Language 7
            // first needs en_med_glut.dic with en_US.aff, then en-med.dic with en-med.aff.
            if (!std::filesystem::exists(dic, ec) || !std::filesystem::exists(saff, ec)) continue;
            // create_symlink fails on an existing name, so an .aff file left without its .dct is
            // removed first.
            std::filesystem::remove(aff, ec);
            std::filesystem::create_symlink(saff, aff, ec);
            if (ec) break;
            std::filesystem::create_symlink(dic, dct, ec);
            if (ec) {
                // Takes back the first link when the second fails, so no .aff link is left without
                // its dictionary.
                std::filesystem::remove(aff, ec);
                break;
            }
            linked.push_back(i);
            break;
        }
    }
    return linked;
}

TSpellChoice ChooseDictionaries(const TSpellDics& flags, const std::function<bool(int)>& present) {
    TSpellChoice c;
    c.Flags = flags;
    for (int i = 0; i < 9; ++i) {
        const auto k = static_cast<std::size_t>(i);
        c.Available[k] = present(i);
        // The flag of a missing dictionary is cleared in the returned copy, so the second loop
        // cannot select it.
        if (!c.Available[k]) c.Flags[k] = false;
        if (c.Available[k]) c.MenuEnabled = true;
    }
    if (!c.MenuEnabled) return c;
    for (int i = 0; i < 9; ++i) {
        if (!c.Flags[static_cast<std::size_t>(i)]) continue;
        // The lowest flagged index becomes the main dictionary and the others extras: flags 2 and
        // 4, both present, give Main 2 and Extras {4}. With dictionaries present but no flag set,
        // the menu is enabled and Main is not assigned.
        if (c.Main < 0)
            c.Main = i;
        else
            c.Extras.push_back(i);
    }
    return c;
}

TSpellChoice ChooseDictionaries(const TSpellDics& flags, const std::filesystem::path& dataDir) {
    return ChooseDictionaries(flags, [&](int i) {
        // With the error code, a path that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        const std::string lang = kSpellLanguages[static_cast<std::size_t>(i)];
        return std::filesystem::exists(dataDir / (lang + ".dct"), ec) &&
               std::filesystem::exists(dataDir / (lang + ".aff"), ec);
    });
}

TSpellChecker::TSpellChecker() = default;
TSpellChecker::~TSpellChecker() = default;
TSpellChecker::TSpellChecker(TSpellChecker&&) noexcept = default;
TSpellChecker& TSpellChecker::operator=(TSpellChecker&&) noexcept = default;

bool TSpellChecker::Open(const std::filesystem::path& dataDir, const TSpellChoice& choice) {
    // The old state goes before the choice is tested, so after a false return Check accepts every
    // word. Ignored words are not cleared here and survive a reopening.
    main_.reset();
    userWords_.clear();
    verdicts_.clear();
    if (choice.Main < 0) return false;
    auto path = [&](int i, const char* ext) {
        return (dataDir / (std::string(kSpellLanguages[static_cast<std::size_t>(i)]) + ext))
            .string();
    };
    main_ = std::make_unique<Hunspell>(path(choice.Main, ".aff").c_str(),
                                       path(choice.Main, ".dct").c_str());
    // The encoding must be known before the user's words are added below, because ToDict depends
    // on it.
    encoding_ = main_->get_dict_encoding();
    // Extras contribute their word lists only; Hunspell applies the main dictionary's affix file
    // to them.
    for (int e : choice.Extras) main_->add_dic(path(e, ".dct").c_str());
    userFile_ = dataDir / kUserDictionary;
    std::error_code ec;
    if (std::filesystem::exists(userFile_, ec)) {
        try {
            for (const auto& w : ReadTextLines(userFile_))
                if (!w.empty()) {
                    userWords_.insert(w);
                    main_->add(ToDict(w));
                }
        } catch (const std::exception&) {
            // An unreadable user dictionary leaves only the main dictionaries.
        }
    }
    return true;
}

std::string TSpellChecker::ToDict(const std::string& utf8) const {
    if (encoding_.empty() || encoding_ == "UTF-8" || encoding_ == "utf-8") return utf8;
    std::string out;
    FromUtf8(encoding_, utf8, out);
    return out;
}

std::string TSpellChecker::FromDict(const std::string& bytes) const {
    if (encoding_.empty() || encoding_ == "UTF-8" || encoding_ == "utf-8") return bytes;
    std::string out;
    ToUtf8(encoding_, bytes, out);
    return out;
}

bool TSpellChecker::Check(const std::string& word) const {
    // Without a dictionary nothing can be judged, so no word is reported as wrong.
    if (!main_ || word.empty()) return true;
    if (ignored_.count(word) || userWords_.count(word)) return true;
    // A body repeats its words: each distinct word goes to the dictionaries once.
    if (auto it = verdicts_.find(word); it != verdicts_.end()) return it->second;
    const bool right = main_->spell(ToDict(word));
    // A full cache is emptied as a whole before the new verdict goes in, which bounds its memory;
    // dropped words are simply looked up again.
    if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
    verdicts_.emplace(word, right);
    return right;
}

// Words made by replacing the first letter come before Hunspell's own suggestions, and both share
// one limit and one duplicate test. For "jat" the table gives "hat" and "kat", and each is kept
// only if the dictionary accepts it. A word beginning with a digit goes straight to Hunspell.
std::vector<std::string> TSpellChecker::Suggest(const std::string& word) const {
    std::vector<std::string> out;
    if (!main_ || word.empty()) return out;
    auto add = [&](const std::string& w) {
        if (out.size() < kMaxSuggestions && std::find(out.begin(), out.end(), w) == out.end())
            out.push_back(w);
    };
    unsigned char first = static_cast<unsigned char>(word[0]);
    if (std::isalpha(first)) {
        const bool upper = std::isupper(first);
        const char* alt = kFirstLetterAlternatives[static_cast<std::size_t>(std::toupper(first) - 'A')];
        for (const char* p = alt + 2; *p; ++p) {
            std::string cand = word;
            // The replacement takes the case of the original letter, so "Jat" tries "Hat".
            cand[0] = upper ? *p : static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (main_->spell(ToDict(cand))) add(cand);
        }
    }
    for (const auto& s : main_->suggest(ToDict(word))) add(FromDict(s));
    return out;
}

// Returns an empty string on success and the error text when the file cannot be written. The word
// is accepted in memory before the write, so it counts as right for this checker even if saving
// fails.
std::string TSpellChecker::AddToUser(const std::string& word) {
    if (word.empty()) return {};
    userWords_.insert(word);
    if (main_) main_->add(ToDict(word));
    verdicts_.erase(word);
    try {
        // The file is rewritten from the full set, so words loaded by Open are kept and a repeated
        // word is stored once.
        std::vector<std::string> lines(userWords_.begin(), userWords_.end());
        WriteTextLines(userFile_, lines);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace zp::gui
