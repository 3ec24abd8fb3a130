// The layout of an index file's tags: the tag table and the tag header pages
// as stored, carried over into a new index file of the same tags, and a walk
// that tells whether the trees of a file can be emptied in place.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/core.h"
#include "index/index.h"
#include "tool.h"

namespace xdbtool {

namespace {

// Depth beyond any real tree: a walk that goes deeper is going round.
constexpr int32_t WALK_MAX_DEPTH = 40;

std::string
entry_name(const uint8_t* entry)
{
    const char* name = reinterpret_cast<const char*>(entry + MDX_TE_NAME);
    return std::string(name, strnlen(name, MDX_TAG_NAME_SIZE));
}

// The header of an old tag may stand in for the new one when it describes
// keys of the same form (key type, key length, keys per page, entry length,
// unique and descending) and holds no key format bit that a tag open refuses.
bool
same_keys(const uint8_t* old_header, const uint8_t* new_header)
{
    constexpr uint8_t ORDER_BITS = KEY_FORMAT_UNIQUE | KEY_FORMAT_DESCENDING;
    return (old_header[MDX_TH_KEY_FORMAT] & KEY_FORMAT_UNKNOWN) == 0 &&
           old_header[MDX_TH_KEY_TYPE] == new_header[MDX_TH_KEY_TYPE] &&
           (old_header[MDX_TH_KEY_FORMAT] & ORDER_BITS) == (new_header[MDX_TH_KEY_FORMAT] & ORDER_BITS) &&
           get_u16le(old_header + MDX_TH_KEY_LENGTH) == get_u16le(new_header + MDX_TH_KEY_LENGTH) &&
           get_u16le(old_header + MDX_TH_KEYS_PER_PAGE) == get_u16le(new_header + MDX_TH_KEYS_PER_PAGE) &&
           get_u16le(old_header + MDX_TH_ENTRY_LENGTH) == get_u16le(new_header + MDX_TH_ENTRY_LENGTH);
}

}  // namespace

IndexLayout
read_index_layout(const std::string& path)
{
    IndexLayout layout;
    std::ifstream in(path, std::ios::binary);
    uint8_t header[MDX_HEADER_READ_SIZE] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() != static_cast<std::streamsize>(sizeof header))
        fail(path, "the index file header cannot be read");
    uint32_t blocks = get_u16le(header + MDX_HDR_BLOCKS);
    layout.page_size = get_u16le(header + MDX_HDR_PAGE_BYTES);
    layout.production = header[MDX_HDR_PRODUCTION] != 0;
    layout.tag_count = get_u16le(header + MDX_HDR_TAG_COUNT);
    if (blocks < MDX_MIN_BLOCKS || blocks > MDX_MAX_BLOCKS || layout.page_size != blocks * MDX_UNIT_SIZE ||
        layout.tag_count > MDX_MAX_TAGS)
        fail(path, "the index file header is damaged");
    layout.tag_table.assign(MDX_TAG_TABLE_SIZE, 0);
    in.seekg(MDX_TAG_TABLE_OFFSET);
    in.read(reinterpret_cast<char*>(layout.tag_table.data()), MDX_TAG_TABLE_SIZE);
    if (in.gcount() != static_cast<std::streamsize>(MDX_TAG_TABLE_SIZE))
        fail(path, "the tag table cannot be read");
    for (uint32_t j = 1; j <= layout.tag_count; ++j) {
        uint32_t unit = get_u32le(layout.tag_table.data() + j * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
        std::vector<uint8_t> page(layout.page_size);
        in.clear();
        if (unit >= MDX_FIRST_TREE_PAGE) {
            in.seekg(static_cast<std::streamoff>(unit) * MDX_UNIT_SIZE);
            in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(page.size()));
        }
        // A header page that cannot be read whole is not carried over.
        if (unit < MDX_FIRST_TREE_PAGE || in.gcount() != static_cast<std::streamsize>(page.size()))
            page.clear();
        layout.headers.push_back(std::move(page));
    }
    return layout;
}

void
apply_index_layout(const std::string& path, const IndexLayout& layout)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t header[MDX_HEADER_READ_SIZE] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    std::vector<uint8_t> fresh(MDX_TAG_TABLE_SIZE);
    file.seekg(MDX_TAG_TABLE_OFFSET);
    file.read(reinterpret_cast<char*>(fresh.data()), MDX_TAG_TABLE_SIZE);
    if (!file)
        fail(path, "the new tag table cannot be read");
    uint32_t page_size = get_u16le(header + MDX_HDR_PAGE_BYTES);
    if (get_u16le(header + MDX_HDR_TAG_COUNT) != layout.tag_count)
        fail(path, "the new index file holds another number of tags");

    // Entry j of the old table, with the header page of the new tag of its
    // name; entry 0 carries link bytes only.
    std::vector<uint8_t> table = fresh;
    std::memcpy(table.data(), layout.tag_table.data(), MDX_TAG_ENTRY_SIZE);
    for (uint32_t j = 1; j <= layout.tag_count; ++j) {
        const uint8_t* old_entry = layout.tag_table.data() + j * MDX_TAG_ENTRY_SIZE;
        std::string name = entry_name(old_entry);
        uint32_t unit = 0;
        for (uint32_t k = 1; k <= layout.tag_count && unit == 0; ++k)
            if (strcasecmp(entry_name(fresh.data() + k * MDX_TAG_ENTRY_SIZE).c_str(), name.c_str()) == 0)
                unit = get_u32le(fresh.data() + k * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
        if (unit == 0)
            fail(path, "tag " + name + " is missing from the new index file");
        uint8_t* entry = table.data() + j * MDX_TAG_ENTRY_SIZE;
        std::memcpy(entry, old_entry, MDX_TAG_ENTRY_SIZE);
        put_u32le(entry + MDX_TE_HEADER_PAGE, unit);

        // The old header page, with the new tag's root, where it describes
        // the same keys in pages of the same size.
        const std::vector<uint8_t>& old_header = layout.headers[j - 1];
        if (old_header.size() != page_size)
            continue;
        std::vector<uint8_t> new_header(page_size);
        file.seekg(static_cast<std::streamoff>(unit) * MDX_UNIT_SIZE);
        file.read(reinterpret_cast<char*>(new_header.data()), static_cast<std::streamsize>(page_size));
        if (!file)
            fail(path, "tag " + name + ": the new header cannot be read");
        if (!same_keys(old_header.data(), new_header.data()))
            continue;
        std::vector<uint8_t> kept = old_header;
        std::memcpy(kept.data() + MDX_TH_ROOT, new_header.data() + MDX_TH_ROOT, 4);
        file.seekp(static_cast<std::streamoff>(unit) * MDX_UNIT_SIZE);
        file.write(reinterpret_cast<const char*>(kept.data()), static_cast<std::streamsize>(page_size));
    }
    file.seekp(MDX_TAG_TABLE_OFFSET);
    file.write(reinterpret_cast<const char*>(table.data()), MDX_TAG_TABLE_SIZE);
    file.flush();
    if (!file)
        fail(path, "the tag table cannot be written");
}

bool
trees_walkable(const std::vector<int32_t>& tag_handles, std::string& fault)
{
    std::vector<bool> used;
    uint32_t units = 0;
    uint32_t page_units = 1;
    // Every header page first: no tree may reach one. Pages lie below the
    // file length in the header and inside the file as it is.
    for (int32_t handle : tag_handles) {
        if (mdx_tag_select(handle) < 0)
            fail_status("xdb", LastStatus);
        if (used.empty()) {
            std::error_code error;
            uintmax_t size = std::filesystem::file_size(CurrentIndex->file_name, error);
            uint64_t present = error ? 0 : size / MDX_UNIT_SIZE;
            units = static_cast<uint32_t>(std::min<uint64_t>(CurrentIndex->file_units, present));
            page_units = CurrentIndex->page_size / MDX_UNIT_SIZE;
            used.assign(units + 1, false);
        }
        for (uint64_t unit = CurrentTag->header_page;
             unit < static_cast<uint64_t>(CurrentTag->header_page) + page_units && unit < units; ++unit)
            used[unit] = true;
    }
    for (int32_t handle : tag_handles) {
        if (mdx_tag_select(handle) < 0)
            fail_status("xdb", LastStatus);
        const IndexTag* tag = CurrentTag;
        std::string name(tag->name, strnlen(tag->name, sizeof tag->name));
        struct Pending {
            uint32_t page;
            int32_t depth;
        };
        std::vector<Pending> pending{{tag->root_page, 1}};
        while (!pending.empty()) {
            Pending next = pending.back();
            pending.pop_back();
            uint32_t page = next.page;
            if (page < MDX_FIRST_TREE_PAGE || static_cast<uint64_t>(page) + page_units > units) {
                fault = "tag " + name + ": page " + std::to_string(page) + " lies outside the file";
                return false;
            }
            for (uint32_t unit = page; unit < page + page_units; ++unit) {
                if (used[unit]) {
                    fault = "tag " + name + ": page " + std::to_string(page) + " is reached twice";
                    return false;
                }
                used[unit] = true;
            }
            if (next.depth > WALK_MAX_DEPTH) {
                fault = "tag " + name + ": the tree is deeper than it can be";
                return false;
            }
            Status status = mdx_page_get(page);
            if (status < 0) {
                fault = "tag " + name + ": page " + std::to_string(page) + ": " + status_text(status);
                eng_set_status(0);
                return false;
            }
            const uint8_t* bytes = PageDescriptors[0].buffer;
            uint32_t count = get_u32le(bytes + PAGE_KEY_COUNT);
            if (count > tag->keys_per_page) {
                fault = "tag " + name + ": page " + std::to_string(page) + " holds more keys than fit";
                return false;
            }
            if (get_u32le(bytes + PAGE_HEADER_SIZE + count * tag->entry_length) == 0)
                continue;
            for (uint32_t i = 0; i <= count; ++i)
                pending.push_back({get_u32le(bytes + PAGE_HEADER_SIZE + i * tag->entry_length), next.depth + 1});
        }
    }
    return true;
}

}  // namespace xdbtool
