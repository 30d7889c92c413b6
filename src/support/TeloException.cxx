/*
 * The exception holds its own copy of the description, which what() points into.
 */
#include "TeloException.h"

TeloException::TeloException(const std::string& aErrorDescription)
    : myDescription(aErrorDescription) {}

TeloException::~TeloException() noexcept = default;

const char* TeloException::what() const noexcept { return myDescription.c_str(); }
