// imzml_writer.cc: arrays streamed to the .ibd (hashed as they go), XML written at the end.
#include "kestrova/imzml/imzml_writer.h"

#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <zlib.h>

#include "kestrova/core/atomic_file.h"
#include "kestrova/core/error.h"
#include "kestrova/core/file_io.h"
#include "kestrova/core/text.h"
#include "little_endian.h"
#include "sha1.h"

namespace kestrova {

namespace {

// Writes an imzML pair in one pass: arrays go to the .ibd at once, and only their positions stay
// in memory until the XML is written. The constructor opens the temporary .ibd and puts the UUID
// first; each add() then encodes its arrays with store(), which passes the bytes to write_ibd().
// That function keeps the file, the SHA-1 and the running size in step, and the size supplies
// every offset. finish() must come last: it closes the .ibd, writes the XML from the records and
// the digest, and renames both files into place.
struct Stored {
  std::uint64_t offset, length, encoded;
};

// The only thing kept per spectrum, of fixed size however many values the spectrum has.
struct SpectrumRecord {
  Stored mzs, intensities;
  Pixel pixel;
};

// Anything but f32 gets the 64-bit term, which holds because the Impl constructor refuses the
// integer types.
const char* accession(DataType t) { return t == DataType::f32 ? "MS:1000521" : "MS:1000523"; }

// An empty value leaves the attribute out. The value is written as it stands, so it must hold no
// characters that XML needs escaped; the callers pass numbers, hex digits and fixed words.
std::string xml_param(const char* cv, const char* acc, const char* name, const std::string& value = {}) {
  std::string s = std::string("<cvParam cvRef=\"") + cv + "\" accession=\"" + acc + "\" name=\"" +
                  name + "\"";
  if (!value.empty()) s += " value=\"" + value + "\"";
  return s + "/>\n";
}

}  // namespace

struct ImzmlWriter::Impl {
  std::filesystem::path imzml_path;
  ImzmlWriterOptions options;
  AtomicFile imzml_file, ibd_file;
  std::vector<char> ibd_buffer = std::vector<char>(1 << 20);  // outlives the stream that uses it
  // Declared after ibd_file, so it is destroyed first: the temporary file is closed by the time
  // its owner goes.
  std::ofstream ibd;
  // Bytes written so far, and so the offset of the next array.
  std::uint64_t ibd_size = 0;
  Sha1 sha1;
  std::array<unsigned char, 16> uuid{};
  std::vector<SpectrumRecord> spectra;
  // Set by the first spectrum of a continuous run and referred to by all its records; stays empty
  // in processed mode.
  std::optional<Stored> shared_mzs;
  // Scratch space for store(), kept between calls to save allocations.
  std::vector<unsigned char> encoded, packed;
  bool any_z = false;
  bool finished = false;

  Impl(const std::filesystem::path& path, ImzmlWriterOptions o)
      : imzml_path(path),
        options(o),
        imzml_file(path),
        ibd_file(std::filesystem::path(path).replace_extension(".ibd")) {
    if (options.mz_type == DataType::i32 || options.mz_type == DataType::i64 ||
        options.intensity_type == DataType::i32 || options.intensity_type == DataType::i64)
      throw Error("the imzML writer stores 32- or 64-bit floats only");
    if (options.uuid) {
      uuid = *options.uuid;
    } else {
      std::random_device random;
      for (auto& b : uuid) b = static_cast<unsigned char>(random());
      // The high half of byte 6 holds the version: 0xab becomes 0x0b, then 0x4b.
      uuid[6] = (uuid[6] & 0x0f) | 0x40;  // version 4
      // The top two bits of byte 8 become 10, the standard UUID variant: 0xff becomes 0x3f, then
      // 0xbf.
      uuid[8] = (uuid[8] & 0x3f) | 0x80;
    }
    // Must come before open(), since libstdc++ ignores a buffer set on a file that is already
    // open. The 1 MiB buffer gathers many small arrays into one write.
    ibd.rdbuf()->pubsetbuf(ibd_buffer.data(), static_cast<std::streamsize>(ibd_buffer.size()));
    ibd.open(ibd_file.temporary_path(), std::ios::binary | std::ios::trunc);
    if (!ibd) throw Error("cannot create " + path_to_utf8(ibd_file.target()));
    // The UUID takes the first 16 bytes, so the first array starts at offset 16. It goes through
    // write_ibd because the digest covers the whole file.
    write_ibd(uuid.data(), uuid.size());
  }

  // Every byte of the .ibd must pass through here; a direct write to the stream would leave the
  // digest and all later offsets wrong.
  void write_ibd(const unsigned char* data, std::size_t size) {
    ibd.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!ibd) throw Error("cannot write " + path_to_utf8(ibd_file.target()));
    sha1.update(data, size);
    ibd_size += size;
  }

  // Converts each value to the stored type, compresses if asked, appends the result and returns
  // where it lies. The input type T and the stored type are independent, so doubles stored as f32
  // lose precision.
  template <class T>
  Stored store(std::span<const T> values, DataType type) {
    encoded.resize(values.size() * data_type_size(type));
    unsigned char* out = encoded.data();
    for (T v : values) {
      if (type == DataType::f32) {
        store_little_endian(static_cast<float>(v), out);
        out += 4;
      } else {
        store_little_endian(static_cast<double>(v), out);
        out += 8;
      }
    }
    const unsigned char* bytes = encoded.data();
    std::size_t size = encoded.size();
    if (options.zlib) {
      // compressBound gives the worst case for the output. compress2 then sets packed_size to the
      // bytes really used, and that figure, not packed.size(), is what gets written.
      uLongf packed_size = compressBound(static_cast<uLong>(size));
      packed.resize(packed_size);
      if (compress2(packed.data(), &packed_size, bytes, static_cast<uLong>(size), 6) != Z_OK)
        throw Error("cannot compress an array for " + path_to_utf8(ibd_file.target()));
      bytes = packed.data();
      size = packed_size;
    }
    // Taken before write_ibd moves ibd_size on. With 100 uncompressed f64 values right after the
    // UUID this is offset 16, length 100, encoded 800, and the next array starts at 816.
    const Stored s{ibd_size, values.size(), size};
    write_ibd(bytes, size);
    return s;
  }

  template <class T>
  void add(std::span<const T> mzs, std::span<const T> intensities, Pixel pixel) {
    if (finished) throw Error("the imzML writer has already finished");
    // Checked before anything is stored, so a mismatched pair adds no bytes to the .ibd.
    if (mzs.size() != intensities.size())
      throw Error("spectrum " + std::to_string(spectra.size()) + ": " + std::to_string(mzs.size()) +
                  " m/z values but " + std::to_string(intensities.size()) + " intensities");
    SpectrumRecord r;
    if (options.mode == StorageMode::continuous) {
      // Only the first spectrum's m/z values are written. Later ones are compared by length alone;
      // that their values agree is the caller's duty.
      if (!shared_mzs) shared_mzs = store(mzs, options.mz_type);
      if (mzs.size() != shared_mzs->length)
        throw Error("spectrum " + std::to_string(spectra.size()) +
                    ": a continuous run needs the same m/z array for every spectrum");
      r.mzs = *shared_mzs;
    } else {
      r.mzs = store(mzs, options.mz_type);
    }
    r.intensities = store(intensities, options.intensity_type);
    r.pixel = pixel;
    // One pixel with z other than 1 makes finish() write position z for every spectrum.
    any_z |= pixel.z != 1;
    // Added last, so a spectrum whose arrays failed to store is neither counted nor listed in the
    // XML.
    spectra.push_back(r);
  }

  void finish() {
    // A second call after success does nothing.
    if (finished) return;
    // Buffered bytes may reach the disk only now, so a full disk can first show here. The check
    // after close() stops the XML from being written for an incomplete .ibd.
    ibd.flush();
    ibd.close();
    if (!ibd) throw Error("cannot write " + path_to_utf8(ibd_file.target()));
    const std::string uuid_hex = hex_text(uuid);
    // Starting at 0 gives a run without spectra the counts 0 and 0.
    std::int64_t max_x = 0, max_y = 0;
    for (const SpectrumRecord& r : spectra) {
      max_x = std::max(max_x, r.pixel.x);
      max_y = std::max(max_y, r.pixel.y);
    }

    std::ofstream xml = open_for_writing(imzml_file.temporary_path());
    if (!xml) throw Error("cannot create " + path_to_utf8(imzml_path));
    const char* compression = options.zlib ? "MS:1000574" : "MS:1000576";
    const char* compression_name = options.zlib ? "zlib compression" : "no compression";
    const bool continuous = options.mode == StorageMode::continuous;
    // The param group every array of one kind refers to: what it is, its type, its compression.
    auto array_group = [&](const char* id, const char* kind, const char* kind_name, DataType type) {
      return std::string("    <referenceableParamGroup id=\"") + id + "\">\n" +
             xml_param("MS", kind, kind_name) +
             xml_param("MS", accession(type), type == DataType::f32 ? "32-bit float" : "64-bit float") +
             xml_param("MS", compression, compression_name) +
             xml_param("IMS", "IMS:1000101", "external data", "true") +
             "    </referenceableParamGroup>\n";
    };
    // The digest can be asked for here because the last array has been hashed. The two param
    // groups state type and compression once, and each array below refers to them by id.
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\" version=\"1.1\">\n"
           "  <cvList count=\"3\">\n"
           "    <cv id=\"MS\" fullName=\"Proteomics Standards Initiative Mass Spectrometry Ontology\" version=\"4.1.0\" URI=\"https://raw.githubusercontent.com/HUPO-PSI/psi-ms-CV/master/psi-ms.obo\"/>\n"
           "    <cv id=\"UO\" fullName=\"Unit Ontology\" version=\"releases/2020-03-10\" URI=\"http://ontologies.berkeleybop.org/uo.obo\"/>\n"
           "    <cv id=\"IMS\" fullName=\"Mass Spectrometry Imaging Ontology\" version=\"1.1.0\" URI=\"https://raw.githubusercontent.com/imzML/imzML/master/imagingMS.obo\"/>\n"
           "  </cvList>\n"
           "  <fileDescription>\n    <fileContent>\n"
        << xml_param("MS", "MS:1000579", "MS1 spectrum")
        << xml_param("IMS", "IMS:1000080", "universally unique identifier", "{" + uuid_hex + "}")
        << xml_param("IMS", "IMS:1000091", "ibd SHA-1", sha1.hex_digest())
        << xml_param("IMS", continuous ? "IMS:1000030" : "IMS:1000031",
                     continuous ? "continuous" : "processed")
        << "    </fileContent>\n  </fileDescription>\n"
           "  <referenceableParamGroupList count=\"2\">\n"
        << array_group("mzArray", "MS:1000514", "m/z array", options.mz_type)
        << array_group("intensityArray", "MS:1000515", "intensity array", options.intensity_type)
        << "  </referenceableParamGroupList>\n"
           "  <softwareList count=\"1\">\n    <software id=\"kestrova\" version=\"0.1.0\">\n"
        << xml_param("MS", "MS:1000799", "custom unreleased software tool", "Kestrova")
        << "    </software>\n  </softwareList>\n"
           "  <scanSettingsList count=\"1\">\n    <scanSettings id=\"scansettings1\">\n"
        << xml_param("IMS", "IMS:1000042", "max count of pixels x", std::to_string(max_x))
        << xml_param("IMS", "IMS:1000043", "max count of pixels y", std::to_string(max_y))
        << "    </scanSettings>\n  </scanSettingsList>\n"
           "  <instrumentConfigurationList count=\"1\">\n"
           "    <instrumentConfiguration id=\"IC1\"/>\n  </instrumentConfigurationList>\n"
           "  <dataProcessingList count=\"1\">\n    <dataProcessing id=\"export\">\n"
           "      <processingMethod order=\"1\" softwareRef=\"kestrova\">\n"
        << xml_param("MS", "MS:1000544", "Conversion to mzML")
        << "      </processingMethod>\n    </dataProcessing>\n  </dataProcessingList>\n"
           "  <run id=\"run\" defaultInstrumentConfigurationRef=\"IC1\">\n"
           "    <spectrumList count=\"" << spectra.size() << "\" defaultDataProcessingRef=\"export\">\n";
    for (std::size_t i = 0; i < spectra.size(); ++i) {
      const SpectrumRecord& r = spectra[i];
      // The id counts from 1 and the index from 0. defaultArrayLength is 0 because the true length
      // stands with each array as its external array length.
      xml << "      <spectrum id=\"spectrum=" << i + 1 << "\" defaultArrayLength=\"0\" index=\"" << i
          << "\">\n        <scanList count=\"1\">\n          <scan instrumentConfigurationRef=\"IC1\">\n"
          << xml_param("IMS", "IMS:1000050", "position x", std::to_string(r.pixel.x))
          << xml_param("IMS", "IMS:1000051", "position y", std::to_string(r.pixel.y));
      if (any_z) xml << xml_param("IMS", "IMS:1000052", "position z", std::to_string(r.pixel.z));
      xml << "          </scan>\n        </scanList>\n        <binaryDataArrayList count=\"2\">\n";
      for (int a = 0; a < 2; ++a) {
        // The m/z array comes first, then the intensities; the group reference below must follow
        // the same choice.
        const Stored& s = a == 0 ? r.mzs : r.intensities;
        xml << "          <binaryDataArray encodedLength=\"0\">\n"
               "            <referenceableParamGroupRef ref=\""
            << (a == 0 ? "mzArray" : "intensityArray") << "\"/>\n"
            << xml_param("IMS", "IMS:1000102", "external offset", std::to_string(s.offset))
            << xml_param("IMS", "IMS:1000103", "external array length", std::to_string(s.length))
            << xml_param("IMS", "IMS:1000104", "external encoded length", std::to_string(s.encoded))
            << "            <binary/>\n          </binaryDataArray>\n";
      }
      xml << "        </binaryDataArrayList>\n      </spectrum>\n";
    }
    xml << "    </spectrumList>\n  </run>\n</mzML>\n";
    // Pushes the buffered text out so that the check below sees a failed write before either file
    // is renamed.
    xml.flush();
    if (!xml) throw Error("cannot write " + path_to_utf8(imzml_path));
    xml.close();
    // The data file goes into place first, so if its rename fails no new .imzML appears that
    // refers to it.
    ibd_file.commit();
    imzml_file.commit();
    finished = true;
  }
};

// Impl opens the .ibd at once, so an unsuitable option or a folder that cannot be written to
// throws here and not at the first spectrum.
ImzmlWriter::ImzmlWriter(const std::filesystem::path& imzml_path, ImzmlWriterOptions options)
    : impl_(std::make_unique<Impl>(imzml_path, options)) {}

ImzmlWriter::~ImzmlWriter() = default;

void ImzmlWriter::add_spectrum(std::span<const double> mzs, std::span<const double> intensities,
                               Pixel pixel) {
  impl_->add(mzs, intensities, pixel);
}

// Takes floats as they are, without a widened copy; the stored types still come from the options.
void ImzmlWriter::add_spectrum(std::span<const float> mzs, std::span<const float> intensities,
                               Pixel pixel) {
  impl_->add(mzs, intensities, pixel);
}

void ImzmlWriter::finish() { impl_->finish(); }

std::size_t ImzmlWriter::spectrum_count() const { return impl_->spectra.size(); }

}  // namespace kestrova
