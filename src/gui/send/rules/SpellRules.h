// Spelling for the composer, over Hunspell: the nine languages and their "<Language>.dct"
// (a Hunspell .dic) and "<Language>.aff" files in the data directory, linked to the system's
// dictionaries on first use; the choice of the main and extra dictionaries; the user's own
// words in "USERDCT.TXT"; suggestions with the first-letter alternatives.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/settings/RegUnit.h"

class Hunspell;

namespace zp::gui {

// In the order of the SpellDic1..9 settings.
inline constexpr std::array<const char*, 9> kSpellLanguages{
    "British", "Dutch", "English", "French", "German", "Italian", "Legal", "Medical", "Spanish"};
inline constexpr const char* kUserDictionary = "USERDCT.TXT";
inline constexpr std::size_t kMaxSuggestions = 10;
inline constexpr const char* kSpellCaption = "ZelvaPost Spelling Checker:";
inline constexpr const char* kSpellComplete = "The spelling check is complete.";

// Letters that may stand in place of a misspelt word's first letter ("A:ED" ...).
extern const std::array<const char*, 26> kFirstLetterAlternatives;

// A system dictionary: its word list and affix file (names without extension).
struct TSystemDictionary {
    std::string Dic, Aff;
};
// The system dictionaries tried for each language, in order.
const std::vector<TSystemDictionary>& SystemDictionaryNames(int language);

// Links "<Language>.dct" and "<Language>.aff" in `dataDir` to the first system dictionary of
// `systemDir` that exists, for every language whose files are missing. Returns the languages
// linked.
std::vector<int> LinkSystemDictionaries(const std::filesystem::path& dataDir,
                                        const std::filesystem::path& systemDir);

// What ApplySpellDictionaries decides from the nine flags and the files present.
struct TSpellChoice {
    TSpellDics Flags{};                // the flags with the missing languages cleared
    std::array<bool, 9> Available{};  // a language's box stays enabled
    bool MenuEnabled = false;          // false when no dictionary file exists at all
    int Main = -1;                     // the first selected language, or -1
    std::vector<int> Extras;           // the other selected languages
};
TSpellChoice ChooseDictionaries(const TSpellDics& flags, const std::function<bool(int)>& present);
// The same over the files in `dataDir`.
TSpellChoice ChooseDictionaries(const TSpellDics& flags, const std::filesystem::path& dataDir);

class TSpellChecker {
  public:
    TSpellChecker();
    ~TSpellChecker();
    TSpellChecker(TSpellChecker&&) noexcept;
    TSpellChecker& operator=(TSpellChecker&&) noexcept;
    // Opens the chosen dictionaries of `dataDir` and the user's words. False when no
    // dictionary could be opened (nothing is then checked).
    bool Open(const std::filesystem::path& dataDir, const TSpellChoice& choice);
    bool Ready() const { return static_cast<bool>(main_); }
    // Whether a UTF-8 word is spelt right (words of the user dictionary and ignored words
    // count as right).
    bool Check(const std::string& word) const;
    // Up to kMaxSuggestions suggestions: first-letter alternatives that are words, then the
    // dictionary's own.
    std::vector<std::string> Suggest(const std::string& word) const;
    // "Ignore All" for this session.
    void Ignore(const std::string& word) { ignored_.insert(word); }
    // "Add": into the user dictionary file (written atomically) and the open dictionaries.
    // Returns the error message of a failed write, or empty.
    std::string AddToUser(const std::string& word);

  private:
    std::string ToDict(const std::string& utf8) const;
    std::string FromDict(const std::string& bytes) const;

    std::unique_ptr<Hunspell> main_;
    std::string encoding_;
    std::filesystem::path userFile_;
    std::set<std::string> userWords_, ignored_;
    // The dictionaries' verdict on each word asked about since Open (bounded).
    static constexpr std::size_t kMaxVerdicts = 200000;
    mutable std::unordered_map<std::string, bool> verdicts_;
};

}  // namespace zp::gui
