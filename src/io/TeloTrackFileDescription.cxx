#include "TeloTrackFileDescription.h"

#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TKey.h>
#include <TList.h>
#include <TObjString.h>
#include <TROOT.h>

#include <memory>
#include <set>
#include <string>

#include "TeloException.h"
#include "TeloRootFileSniff.h"
#include "TeloRootPath.h"
#include "TeloTelescope.h"
#include "io/TeloRootFileRecords.h"
#include "io/TeloStoredDescription.h"

namespace {

// ROOT's messages on a damaged file stay quiet: the refusal says it.
class QuietRoot {
 public:
  QuietRoot() : myPrevious(gErrorIgnoreLevel) { gErrorIgnoreLevel = kFatal; }
  ~QuietRoot() { gErrorIgnoreLevel = myPrevious; }
  QuietRoot(const QuietRoot&) = delete;
  QuietRoot& operator=(const QuietRoot&) = delete;

 private:
  Int_t myPrevious;
};

[[noreturn]] void refuse(const std::string& trackFile, const std::string& problem) {
  throw TeloException("stored telescope description of track file '" + trackFile + "': " + problem);
}

// Opens the file as the track file's reader does: a TFile whose failed
// construction leaves nothing of it in ROOT's list of open files.
std::unique_ptr<TFile> openForReading(const std::string& fileName) {
  TList* openFiles = dynamic_cast<TList*>(gROOT->GetListOfFiles());
  std::set<const TObject*> openBefore;
  for (TObjLink* link = openFiles ? openFiles->FirstLink() : nullptr; link; link = link->Next())
    openBefore.insert(link->GetObject());
  TFile* const currentFile = gFile;
  try {
    const TeloRootPath rootName(fileName);
    return std::unique_ptr<TFile>(new TFile(rootName.path().c_str(), "READ"));
  } catch (...) {
    TObjLink* link = openFiles ? openFiles->FirstLink() : nullptr;
    while (link) {
      TObjLink* next = link->Next();
      if (openBefore.count(link->GetObject()) == 0) openFiles->Remove(link);
      link = next;
    }
    gFile = currentFile;
    throw;
  }
}

}  // namespace

std::string teloStoredDescriptionOf(const std::string& trackFile) {
  const TeloRootFileSniff sniff = teloSniffRootFile(trackFile);
  if (!sniff.problem.empty()) refuse(trackFile, sniff.problem);
  // The records ROOT reads on opening must agree before ROOT sees them.
  if (!teloTrackFile::rootRecordsAreSound(trackFile)) refuse(trackFile, "truncated or damaged");
  QuietRoot quiet;
  TDirectory::TContext callersDirectory;
  std::string text;
  {
    std::unique_ptr<TFile> file = openForReading(trackFile);
    if (!file || file->IsZombie()) refuse(trackFile, "cannot be opened by ROOT");
    if (file->TestBit(TFile::kRecovered))
      refuse(trackFile, "the file is damaged (it was not closed properly or is truncated)");
    // The key tells the class and the length before anything is read.
    TKey* key = file->GetKey(teloStoredDescription::kObjectName);
    if (!key) return std::string();
    const std::string className = key->GetClassName();
    if (className != "TObjString")
      refuse(trackFile, std::string("the object \"") + teloStoredDescription::kObjectName +
                            "\" is a " + className + ", not a TObjString");
    // The object is the text and some 20 bytes of its class's record.
    if (key->GetObjlen() < 0 ||
        static_cast<std::size_t>(key->GetObjlen()) > kTeloMaxStoredDescriptionBytes + 32)
      refuse(trackFile, "the text is larger than " +
                            std::to_string(kTeloMaxStoredDescriptionBytes) +
                            " bytes, the limit for it");
    std::unique_ptr<TObjString> object(key->ReadObject<TObjString>());
    if (!object) refuse(trackFile, "the text cannot be read");
    const TString& stored = object->GetString();
    text.assign(stored.Data(), static_cast<std::size_t>(stored.Length()));
    file->Close();
  }
  if (text.empty()) refuse(trackFile, "the text is empty");
  TeloTelescope::fromText(text, trackFile);  // throws, naming the file, for no valid description
  return text;
}
