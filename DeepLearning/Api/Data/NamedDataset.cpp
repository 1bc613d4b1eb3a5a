/*
 * Gives the abstract dataset base its defaulted constructor and destructor.
 */
#include "DeepLearning/Api/Data/NamedDataset.h"

namespace Kavo {

NamedDataset::NamedDataset() = default;
NamedDataset::~NamedDataset() = default;

}  // namespace Kavo
