#include "web/form_body.hpp"

// Boost.URL is compiled here, in this one file.
#include <boost/url/src.hpp>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

Result<FormPairs> decode_form_body(std::string_view body)
{
    auto query = boost::urls::parse_query(body);
    if (!query)
        return Error(query.error().message());

    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    FormPairs pairs;
    for (boost::urls::param param : boost::urls::params_view(*query, opts)) {
        // An empty body or "a&&b" has empty segments that carry no pair.
        if (param.key.empty() && !param.has_value)
            continue;
        pairs.emplace_back(std::move(param.key), std::move(param.value));
    }
    return pairs;
}
