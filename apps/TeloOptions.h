#ifndef TELO_APPS_OPTIONS_H
#define TELO_APPS_OPTIONS_H

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// The options of one telo command: "--name VALUE" or "--name=VALUE", each
// with a default and a help line, plus positional arguments. Malformed or
// unknown arguments and values out of range throw std::invalid_argument
// with a message that names the option and the bad value.
class TeloOptions {
 public:
  // usage is the synopsis after "Usage: ", description the paragraph below.
  TeloOptions(std::string usage, std::string description);

  // Declares --name taking a value shown as valueName in the help; an empty
  // default means the option has none.
  void add(const std::string& name, const std::string& valueName, const std::string& defaultValue,
           const std::string& help);
  // Declares the positional argument shown as valueName; at most max of them.
  void setPositional(const std::string& valueName, const std::string& help, std::size_t max);
  // Adds a paragraph printed after the option list.
  void addNotes(const std::string& notes);

  // Parses the arguments after the command name. Returns false, having
  // written the help to helpOut, when --help or -h is among them.
  bool parse(const std::vector<std::string>& arguments, std::ostream& helpOut);
  void printHelp(std::ostream& s) const;

  // True when the user gave --name.
  bool given(const std::string& name) const;
  // Value of --name (given or default); throws when it has neither.
  std::string text(const std::string& name) const;
  // Whole number in [min, max].
  unsigned long whole(const std::string& name, unsigned long min, unsigned long max) const;
  // Finite number in [min, max].
  double number(const std::string& name, double min, double max) const;
  // Comma-separated finite numbers, exactly count of them when count > 0.
  std::vector<double> numbers(const std::string& name, std::size_t count) const;
  // Comma-separated whole numbers in [min, max], at least one.
  std::vector<unsigned long> wholes(const std::string& name, unsigned long min,
                                    unsigned long max) const;
  const std::vector<std::string>& positional() const;

 private:
  struct Option {
    std::string valueName;
    std::string defaultValue;
    std::string help;
  };

  const Option& option(const std::string& name) const;
  void store(const std::string& name, const std::string& value);
  std::vector<std::string> pieces(const std::string& name) const;
  std::vector<unsigned long> parseWholes(const std::string& name, unsigned long min,
                                         unsigned long max, const std::string& expected) const;
  [[noreturn]] void reject(const std::string& name, const std::string& value,
                           const std::string& expected) const;

  std::string myUsage;
  std::string myDescription;
  std::string myNotes;
  std::vector<std::string> myOrder;
  std::map<std::string, Option> myOptions;
  std::map<std::string, std::string> myValues;
  std::string myPositionalName;
  std::string myPositionalHelp;
  std::size_t myPositionalMax;
  std::vector<std::string> myPositional;
};

#endif
