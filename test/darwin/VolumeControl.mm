// Stand-in for the Volume framework: VolumeControl remembers, for the life of
// the process, the last volume set for each process id and bundle identifier,
// and answers 0 for a pair that was never set. It also keeps what the tests
// need to see: the live instances and a log of the messages.
#import <Foundation/Foundation.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework.h"

namespace {
std::map<std::pair<int, std::string>, int> volumes;
std::vector<std::string> messages;
long liveInstances = 0;

std::string Describe(NSString* bundleID) {
  if (!bundleID) return "nil";
  const char* text = [bundleID UTF8String];
  return std::string("\"") + (text ? text : "") + "\" " + [NSStringFromClass([bundleID class]) UTF8String];
}
}  // namespace

@interface VolumeControl : NSObject
- (int)getVolumeForAppWithProcessID:(int)processID bundleID:(NSString*)bundleID;
- (void)setVolume:(int)volume forAppWithProcessID:(int)processID bundleID:(NSString*)bundleID;
@end

@implementation VolumeControl
- (id)init {
  self = [super init];
  if (self) {
    ++liveInstances;
    messages.push_back("init");
  }
  return self;
}

- (void)dealloc {
  --liveInstances;
  messages.push_back("dealloc");
  [super dealloc];
}

- (int)getVolumeForAppWithProcessID:(int)processID bundleID:(NSString*)bundleID {
  messages.push_back("getVolumeForAppWithProcessID:" + std::to_string(processID) + " bundleID:" + Describe(bundleID));
  const char* text = [bundleID UTF8String];
  auto it = volumes.find({processID, text ? text : ""});
  return it == volumes.end() ? 0 : it->second;
}

- (void)setVolume:(int)volume forAppWithProcessID:(int)processID bundleID:(NSString*)bundleID {
  messages.push_back("setVolume:" + std::to_string(volume) + " forAppWithProcessID:" + std::to_string(processID) +
                     " bundleID:" + Describe(bundleID));
  const char* text = [bundleID UTF8String];
  volumes[{processID, text ? text : ""}] = volume;
}
@end

namespace framework {
long LiveInstances() { return liveInstances; }
std::vector<std::string> TakeMessages() { return std::exchange(messages, {}); }
}  // namespace framework
